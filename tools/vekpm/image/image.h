// SPDX-License-Identifier: Apache-2.0
// Reading a module's descriptor table from the library file itself, without
// loading it: no code of the library runs. Both formats are read on every
// platform: 64-bit ELF shared libraries and x64 PE DLLs, along the paths
// their loaders follow. Every read is checked against the file's size, so a
// truncated or patched file gives a one-line reason, never a crash, and each
// byte is read a bounded number of times. Strictly, the ELF reader also
// checks what the loader relies on beyond the table.
#ifndef VEK_TOOLS_VEKPM_IMAGE_IMAGE_H_
#define VEK_TOOLS_VEKPM_IMAGE_IMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vekpm {

struct ImageTable {
  std::string format;  // "ELF" or "PE"
  // The file's class, kind and machine: "64-bit ELF shared library, x86-64".
  std::string file;
  std::string symbol;  // the name the table was found under
  // The table's bytes as the file holds them (before relocation).
  std::vector<unsigned char> bytes;
  // The table's address as an offset into the loaded library (ELF: its
  // virtual address in a library linked at 0; PE: its RVA).
  std::uint64_t tableOffset = 0;
  // makeInstance, resolved through the relocation that fills it: null, or an
  // offset into the library inside executable code, in `section`.
  bool makeInstanceNull = true;
  std::uint64_t makeInstance = 0;
  std::string makeInstanceSection;
  // The relocation that fills makeInstance, by its type's name and where it
  // writes ("R_X86_64_RELATIVE at +0x3d88"); "none" when no relocation does.
  std::string relocation;
  // The function makeInstance points at, named by the library's own symbol
  // table (ELF .symtab) when it has one; "" otherwise.
  std::string makeInstanceSymbol;
  // Where the loaded image starts, as an offset like the two above: the
  // lowest loaded address (ELF; 0 in a library linked at 0), 0 for PE.
  std::uint64_t imageStart = 0;
  // PE: whether ordinal 1 exports the table.
  bool hasOrdinals = false;
  bool ordinalOneIsTable = false;

  // Where in the file the reader found what it used, for tools and tests
  // that patch it: the table's bytes, the symbol's entry (ELF) or the
  // export's function slot (PE), and the relocation for makeInstance.
  std::uint64_t tableAt = 0;
  std::uint64_t symbolAt = 0;
  std::uint64_t relocationAt = 0;
};

// Why a file could not be read; the text is one line.
struct ImageError {
  enum class Kind {
    kNotALibrary,  // no ELF or PE header, or not a shared library
    kNoTable,      // well formed, but exports no table
    kMalformed,    // truncated, or a structure out of place
  };
  Kind kind = Kind::kMalformed;
  std::string message;
};

// Reads the table from `file`, the whole library's bytes, `strict`ly or not.
// `visited`, when given, is set to the number of bytes the reader read (a
// byte read twice counts twice), whether it succeeds or not.
bool ReadImage(const std::vector<unsigned char>& file, ImageTable& table,
               ImageError& error, bool strict = false,
               std::uint64_t* visited = nullptr);

// "+0x1A2B0 in .text": an offset into the library and its section.
std::string OffsetText(std::uint64_t offset, const std::string& section);

}  // namespace vekpm

#endif  // VEK_TOOLS_VEKPM_IMAGE_IMAGE_H_
