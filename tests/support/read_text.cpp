/*
 * Reads a whole file in binary mode, so line endings arrive unchanged.
 */
#include "read_text.h"

#include <fstream>
#include <sstream>

namespace orbika::testing {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orbika::testing
