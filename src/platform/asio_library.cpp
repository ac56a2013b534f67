// Asio's own non-template code, compiled once for the whole program when the
// build asks for separate compilation (the sanitizer tree does: every file that
// includes Asio then skips the parsing and code generation of its scheduler,
// reactor and error categories). Elsewhere Asio stays header-only and this file
// compiles to nothing.
#if defined(ASIO_SEPARATE_COMPILATION)
#include <asio/impl/src.hpp>
#endif
