// Preloaded into a real executable that a test starts: the password
// database's answer for any user gets the home directory named by
// QUORVANE_TEST_PASSWORD_HOME, so that what the product places under the
// user's real home lands in a directory of the test's own. Without the
// variable every answer is the system's.

#include <dlfcn.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using Lookup = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);

}  // namespace

extern "C" int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size,
                          struct passwd** result) {
    static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getpwuid_r"));
    if (next == nullptr) {
        *result = nullptr;
        return ENOSYS;
    }
    const int status = next(uid, entry, buffer, size, result);
    // The environment is not changed while the product runs, so the text
    // outlives the entry as the buffer would.
    static char* const home = std::getenv("QUORVANE_TEST_PASSWORD_HOME");
    if (status == 0 && *result != nullptr && home != nullptr && *home == '/') {
        (*result)->pw_dir = home;
    }
    return status;
}
