// The global allocation functions of the daemon's test program, counting what they hand out by the
// size the allocator gave each block.
#include "heap_meter.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Takes over the program's global new and delete: the new forms end in allocate, the delete forms
// in release, and the two keep one running total of live bytes, from which the peak is raised.
// Memory comes from the C allocator, so the counting never calls itself. Both counters are
// constant-initialised, so allocations made by other files' static constructors already count.
// Threads share them through atomics, without a lock.
std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void counted(void* block) {
    const std::size_t size = malloc_usable_size(block);
    // fetch_add returns the total before the addition: with 100 held and a block of 24, it gives
    // 100 and now is 124.
    const std::size_t now = held.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once this total is stored or another thread
    // has stored one at least as high.
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

void* allocate(std::size_t size, std::size_t alignment = 0) {
    void* block = nullptr;
    if (alignment > alignof(std::max_align_t)) {
        // posix_memalign wants at least pointer alignment. A size of 0 becomes 1, because new must
        // return a non-null pointer even then.
        if (::posix_memalign(&block, std::max(alignment, sizeof(void*)), std::max<std::size_t>(size, 1)) != 0)
            block = nullptr;
    } else {
        block = std::malloc(std::max<std::size_t>(size, 1));
    }
    if (!block) throw std::bad_alloc();
    counted(block);
    return block;
}

void release(void* block) noexcept {
    if (!block) return;
    // The size must be read before free, and it matches what counted added, so no caller has to
    // pass it.
    held.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

namespace vqn::daemon::testing {

std::size_t heap_held_bytes() {
    return held.load();
}

std::size_t heap_peak_bytes() {
    return peak.load();
}

void reset_heap_peak() {
    peak.store(held.load());
}

}  // namespace vqn::daemon::testing

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
// The nothrow forms turn bad_alloc into null, since an exception leaving a noexcept function would
// end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, static_cast<std::size_t>(alignment));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, static_cast<std::size_t>(alignment));
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
// The size argument can be ignored: release asks the allocator.
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
