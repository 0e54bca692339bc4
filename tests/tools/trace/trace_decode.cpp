// SPDX-License-Identifier: Apache-2.0
// Writes a trace record as JSON Lines, for the tests' scripts:
//   trace_decode RECORD
// Exit 1 when RECORD is not a record; a cut record is decoded as far as it
// goes, with a note on standard error.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "record_decode.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: trace_decode RECORD\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  const vek_trace_record::Decoded decoded =
      vek_trace_record::Decode(bytes.data(), bytes.size());
  if (!decoded.error.empty()) {
    std::cerr << argv[1] << ": " << decoded.error << '\n';
    return 1;
  }
  if (decoded.cut) {
    std::cerr << argv[1] << ": cut at byte " << decoded.cutAt << '\n';
  }
  std::cout << decoded.jsonLines;
  return std::cout.flush() ? 0 : 1;
}
