// keep_libraries_loaded: a library that the end-to-end window test
// (window_e2e.py) preloads into the program where Qt loads its GL integration
// under LeakSanitizer. Its dlclose() unloads nothing, so that what a GL driver
// holds in its globals when Qt closes the X connection at exit stays in sight
// of the leak check, which runs after that. See gl_driver_kept there.
//
// When SORVEL_TEST_LEAK_ONE_BLOCK is set, it also leaks one block as it is
// loaded, as code that stays loaded could, so that the test can show a leak is
// still found.
#include <cstdlib>

extern "C" {

// Leaves the library loaded, and says it closed it.
__attribute__((visibility("default"))) int dlclose(void*) {
  return 0;
}

}  // extern "C"

namespace {

__attribute__((constructor)) void leakOneBlockWhenAsked() {
  if (std::getenv("SORVEL_TEST_LEAK_ONE_BLOCK") != nullptr) {
    // Through a volatile pointer, which the compiler must write: it may drop
    // an allocation that nothing reads. Then that copy is gone too.
    [[maybe_unused]] void* volatile leaked = std::malloc(48);
    leaked = nullptr;
  }
}

}  // namespace
