// temp_dir.h - the scratch folder and file reading the reader tests use.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "scratch_dir.h"

using TempDir = testsupport::ScratchDir;

inline std::string file_content(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
