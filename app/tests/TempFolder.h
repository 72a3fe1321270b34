/*
 * Gives a test its own folder on disk, made in the fixture's constructor and deleted in its
 * destructor, with helpers that map plain names into it.
 */
#pragma once

// A fresh temporary folder for each test of the program, removed with the fixture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vork3 {

class TTempFolderTest : public ::testing::Test {
 protected:
  TTempFolderTest() {
    // The process id separates test programs running side by side, the test name the tests within
    // one.
    Folder_ = std::filesystem::temp_directory_path() /
              ("vork3_test_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Folder_);
  }
  ~TTempFolderTest() override {
    // With an error code, a failed removal cannot throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(Folder_, ignored);
  }
  std::string File(const std::string& name) const { return (Folder_ / name).string(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    // The temporary stream closes when this statement ends, so the bytes are written before the
    // path is returned.
    std::ofstream(File(name), std::ios::binary) << bytes;
    return File(name);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path Folder_;
};

}  // namespace vork3
