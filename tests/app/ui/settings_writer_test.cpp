// The port settings writer: the exact text (header, sorted keys, values
// unescaped), the backup of the previous file, and a folder the writer may
// not write to (the old file stays whole, nothing is left behind).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/ini_file.h"
#include "config/settings_writer.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class SettingsWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tw_writer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "vorlune-port.ini";
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_, file_;
};

TEST_F(SettingsWriter, FirstSaveWritesSortedKeysAndNoBackup) {
  IniFile ini;
  ini.path = file_;
  // Set in screen order, not key order.
  ini.values["map.03000000.cross"] = "a";
  ini.values["height"] = "1440";
  ini.values["fill"] = "1";
  ini.values["aa"] = "fxaa";
  ini.values["player0.guid"] = "";
  ini.values["style"] = "a=b";  // a value holding "=" stays whole
  ASSERT_TRUE(config_ini_save(ini));
  EXPECT_EQ(slurp(file_),
            "# Tarnwheel native port settings\n"
            "aa=fxaa\nfill=1\nheight=1440\nmap.03000000.cross=a\nplayer0.guid=\nstyle=a=b\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"vorlune-port.ini"}));

  IniFile back;
  config_ini_load(back, file_);
  EXPECT_EQ(back.values.at("style"), "a=b");
  EXPECT_EQ(back.values.at("player0.guid"), "");
}

TEST_F(SettingsWriter, LaterSaveKeepsThePreviousFileAsBackup) {
  spit(file_, "# a comment the reader skipped\nwidth=1920\nno equals sign here\n");
  IniFile ini;
  config_ini_load(ini, file_);
  ini.values["width"] = "2560";
  ASSERT_TRUE(config_ini_save(ini));
  EXPECT_EQ(slurp(file_), "# Tarnwheel native port settings\nwidth=2560\n");
  EXPECT_EQ(slurp(dir_ / "vorlune-port.ini.bak"), "# a comment the reader skipped\nwidth=1920\nno equals sign here\n");

  // The backup follows every save; no temporary file stays.
  ini.values["width"] = "3840";
  ASSERT_TRUE(config_ini_save(ini));
  EXPECT_EQ(slurp(dir_ / "vorlune-port.ini.bak"), "# Tarnwheel native port settings\nwidth=2560\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"vorlune-port.ini", "vorlune-port.ini.bak"}));
}

// A folder without write permission. Root passes permission checks, so as
// root the save runs in a child that has dropped to the "nobody" user.
TEST_F(SettingsWriter, ReadOnlyFolderKeepsTheOldFile) {
  spit(file_, "width=1920\n");
  ASSERT_EQ(chmod(file_.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  IniFile ini;
  config_ini_load(ini, file_);
  ini.values["width"] = "2560";

  int result = -1;
  std::string error;
  if (geteuid() == 0) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      _exit(config_ini_save(ini) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop to the nobody user";
    result = WEXITSTATUS(status);
  } else {
    result = config_ini_save(ini, &error) ? 1 : 0;
    EXPECT_NE(error.find(dir_.string()), std::string::npos) << error;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(slurp(file_), "width=1920\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"vorlune-port.ini"}));
}

TEST_F(SettingsWriter, MissingFolderFailsWithReason) {
  IniFile ini;
  ini.path = dir_ / "gone" / "vorlune-port.ini";
  ini.values["fill"] = "0";
  std::string error;
  EXPECT_FALSE(config_ini_save(ini, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
