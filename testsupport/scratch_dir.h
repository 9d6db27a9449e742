// scratch_dir.h - a fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh folder below the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kdetools-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::filesystem::path &path() const { return path_; }

  // The path of `name` in this folder.
  std::string file(const std::string &name) const { return (path_ / name).string(); }

  // Writes `content` to `name` in this folder and returns its path.
  std::string write(const std::string &name, const std::string &content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return file(name);
  }
  std::string read(const std::string &name) const {
    std::ifstream f(path_ / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(const std::string &name) const { return std::filesystem::exists(path_ / name); }

  // Names of every file in the folder.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

  // Names of the files in the folder other than the given ones, for checking nothing was left.
  std::string other_files(std::initializer_list<std::string> known) const {
    std::string found;
    for (const std::string &name : names()) {
      bool listed = false;
      for (const auto &k : known) listed = listed || k == name;
      if (!listed) found += name + " ";
    }
    return found;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
