// Preloaded into a worker by the tests: every unlink() first writes a line straight to
// descriptor 1, as native code that prints would.
#include <dlfcn.h>
#include <unistd.h>

extern "C" int unlink(const char* path) {
    static const char message[] = "NATIVE-NOISE written to descriptor 1\n";
    if (::write(1, message, sizeof message - 1) < 0) {
        // Nothing to do: the noise is best effort.
    }
    using Unlink = int (*)(const char*);
    static Unlink real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
    return real(path);
}
