// A private folder made with mkdtemp and removed, with whatever the test left in it, at the end.
#include "core/testing/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace nalvo::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nalvo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace nalvo::testing
