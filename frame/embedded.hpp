// The package's modules as compiled into the library at build time.
#ifndef QELVO_SAE_EMBEDDED_HPP
#define QELVO_SAE_EMBEDDED_HPP

#include <cstddef>

namespace qelvo_sae_frame {

struct EmbeddedModule {
    const char* name;        // dotted module name, "qelvo_sae.core.options"
    bool is_package;         // compiled from an __init__.py
    const char* inner_path;  // "qelvo_sae/core/options.py", platform separators
    const unsigned char* code;  // marshalled code object
    std::size_t code_size;
    const unsigned char* source;  // UTF-8 source text
    std::size_t source_size;
};

extern const EmbeddedModule kModules[];
extern const std::size_t kModuleCount;
// importlib's MAGIC_NUMBER of the interpreter that compiled the bytecode.
extern const long kMagicNumber;

}  // namespace qelvo_sae_frame

#endif
