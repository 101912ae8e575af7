// Preloaded before the device mock into the programs a test starts: the mock's
// realpath() overruns its buffer for a mocked device node backed by a
// pseudo-terminal, so a mocked node resolves to itself here (it is no link).
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool mocked(const char* path) {
    const char* root = std::getenv("UMOCKDEV_DIR");
    return root != nullptr && path != nullptr && std::strncmp(path, "/dev/", 5) == 0 &&
           ::access((std::string(root) + path).c_str(), F_OK) == 0;
}

char* itself(const char* path, char* resolved) {
    if (resolved == nullptr) {
        return ::strdup(path);
    }
    std::strncpy(resolved, path, PATH_MAX - 1);
    resolved[PATH_MAX - 1] = '\0';
    return resolved;
}

}  // namespace

extern "C" char* realpath(const char* path, char* resolved) {
    using Realpath = char* (*)(const char*, char*);
    static const auto next = reinterpret_cast<Realpath>(::dlsym(RTLD_NEXT, "realpath"));
    return mocked(path) ? itself(path, resolved) : next(path, resolved);
}
