// What the updater tests' child program answers with besides its JSON line.
#pragma once

namespace nalvo::shell::testing {

// The exit status of a read-only run on a machine that cannot give the child a private mount
// namespace: its root is no mount point (a chroot), so it cannot be made private.
inline constexpr int kRootIsNoMountPoint = 3;

}  // namespace nalvo::shell::testing
