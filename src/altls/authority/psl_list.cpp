// The public suffix list, carried inside the program byte for byte as the build found it (the
// build names the file in FENRA_PSL_FILE and rebuilds this file when the list changes).
#include <string_view>

#include "altls/authority/psl.hpp"

#ifndef FENRA_PSL_FILE
#error "FENRA_PSL_FILE must name the public suffix list"
#endif

#if defined(_WIN32)
#define FENRA_PSL_SECTION ".rdata,\"dr\"\n"
#else
#define FENRA_PSL_SECTION ".rodata,\"a\"\n"
#endif

// The assembler copies the file into read-only data between two symbols.
__asm__(".pushsection " FENRA_PSL_SECTION
        ".balign 16\n"
        ".globl fenra_psl_begin\n"
        ".globl fenra_psl_end\n"
#if !defined(_WIN32)
        ".hidden fenra_psl_begin\n"
        ".hidden fenra_psl_end\n"
#endif
        "fenra_psl_begin:\n"
        ".incbin \"" FENRA_PSL_FILE
        "\"\n"
        "fenra_psl_end:\n"
        ".popsection\n");

extern "C" const char fenra_psl_begin[];
extern "C" const char fenra_psl_end[];

namespace fenra::authority {

std::string_view publicSuffixListText() {
  return {fenra_psl_begin, static_cast<std::size_t>(fenra_psl_end - fenra_psl_begin)};
}

}  // namespace fenra::authority
