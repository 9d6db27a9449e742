// programs.h - the three programs with a small valid setup each, and a record of a folder's
// files for checking that a refused run changed nothing.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

namespace e2e {

struct Program {
  const char *name;
  const char *exe;
  std::string setup;   // a valid setup.dat
  bool writes_out;     // writes out.dat (kdeval, kdebench)
  const char *last_block;  // what the reader names as read last, in the unread-numbers line
};

inline const std::vector<Program> &programs() {
  static const std::vector<Program> all = {
      {"yieldfit", YIELDFIT_EXE, "6 4 1 0 1\n0\n1\n0.3\n0.5\n0.1\n0.1 0.2 0.3 0.7 0.8 0.9\n0.5 0.15 0.45 0.85\n", false,
       "the data rows"},
      {"kdeval", KDEVAL_EXE, "2 2 1\n0.5\n0 1\n0 2\n", true, "the target rows"},
      {"kdebench", KDEBENCH_EXE, "2 2 1\n0.5\n0 1\n0 2\n", true, "the target values"},
  };
  return all;
}

// Every file below the folder (links by what they point to, never followed), with its content.
inline void add_files(const std::filesystem::path &root, const std::filesystem::path &folder,
                      std::map<std::string, std::string> &files) {
  namespace fs = std::filesystem;
  for (const auto &e : fs::directory_iterator(folder)) {
    const std::string name = e.path().lexically_relative(root).string();
    const fs::file_status st = fs::symlink_status(e.path());
    if (fs::is_symlink(st)) {
      files[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (fs::is_directory(st)) {
      files[name] = "(folder)";
      add_files(root, e.path(), files);
    } else {
      files[name] = testsupport::read_file(e.path());
    }
  }
}

inline std::map<std::string, std::string> snapshot(const testsupport::ScratchDir &dir) {
  std::map<std::string, std::string> files;
  add_files(dir.path(), dir.path(), files);
  return files;
}

inline bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

}  // namespace e2e
