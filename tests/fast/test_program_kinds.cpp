/*
 * Checks how files are recognised as programs for a given host, from their contents in most tests
 * and from their names alone in the last. The main test fills a temporary folder with header
 * fixtures and copied samples, then has each case open the folder, look into one file and compare
 * the words that come back. The host is passed as a name, so the rules of several systems are
 * checked on one machine. No answer at all means that the file is not a program for that host.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/program_kinds.hpp"
#include "support.hpp"

namespace tovrel {
namespace {

namespace fs = std::filesystem;

// The samples made by the tools that make such files (make_samples.sh).
std::string sample(const std::string& name) { return std::string(TOVREL_SAMPLES) + "/" + name; }

// Bytes as a header fixture gives them.
std::string bytes(std::initializer_list<int> values, std::size_t size = 64) {
  std::string text;
  for (int value : values) text.push_back(static_cast<char>(value));
  // Zeros fill the text up to `size`, and the maximum keeps a longer list from being cut: 16
  // values become 64 bytes.
  text.resize(std::max(size, text.size()), '\0');
  return text;
}

// Gives each test a folder of its own; files must be put into it before kind_of is asked about
// them.
class Kinds : public ::testing::Test {
 protected:
  // What the file `name` in the test's folder is to the host `system`.
  std::optional<std::string> kind_of(const std::string& system, const std::string& name) {
    auto folder = platform::Folder::open(dir_.path());
    EXPECT_TRUE(folder);
    std::optional<std::string> kind;
    const auto looked =
        platform::look_into_beneath({*folder, name}, [&](const platform::Contents& contents) {
          kind = program_in(HostRules(system), contents);
        });
    // `kind` is empty for a harmless file and also when the callback never ran, so this check is
    // what keeps a failed look from passing as "not a program".
    EXPECT_TRUE(looked) << name << ": " << (looked ? "" : looked.detail());
    return kind;
  }
  void copy_sample(const std::string& from, const std::string& to) {
    // A failed ASSERT leaves only this function, which has to return void for it; the calling test
    // goes on.
    ASSERT_TRUE(fs::exists(sample(from)))
        << from << " was not made: sh scripts/test.sh installs the tools that make it";
    fs::copy_file(sample(from), dir_ / to, fs::copy_options::overwrite_existing);
  }

  test::TempDir dir_;
};

// Every sample under a name that says nothing, on each host: a program for
// that host is known by what it is; anything else, a program for another
// system among it, is not.
TEST_F(Kinds, EachSampleIsKnownForWhatItIsOnItsHostOnly) {
  // Made here: header fixtures of what no tool here makes.
  const auto mach_o_64 = bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0, 0, 0x01, 0, 0, 0, 0, 2, 0, 0, 0});
  // The same field in the other byte order: its 2 stands last of the four bytes, at offset 15
  // instead of 12.
  const auto mach_o_32_big = bytes({0xFE, 0xED, 0xFA, 0xCE, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 2});
  const auto mach_o_library =
      bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0, 0, 0x01, 0, 0, 0, 0, 6, 0, 0, 0});
  const auto mach_o_object =
      bytes({0xCF, 0xFA, 0xED, 0xFE, 0x0C, 0, 0, 0x01, 0, 0, 0, 0, 1, 0, 0, 0});
  const auto universal = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 2, 0x01, 0, 0, 0x07});
  const auto universal_swapped = bytes({0xBE, 0xBA, 0xFE, 0xCA, 2, 0, 0, 0});
  // Starts with the same four bytes as `universal`, so those alone cannot decide. The next four
  // hold 0x34 here and 2 there, and only the latter is expected to be a program.
  const auto java_class = bytes({0xCA, 0xFE, 0xBA, 0xBE, 0, 0, 0, 0x34, 0, 0x0F});
  std::string disk_image(8192, '\0');
  // The mark sits 512 bytes before the end, at offset 7680 of 8192, with zeros before it: a look
  // at the start of the file alone would find nothing.
  disk_image.replace(disk_image.size() - 512, 4, "koly");
  test::write_file(dir_ / "mach-o-64", mach_o_64);
  test::write_file(dir_ / "mach-o-32-big", mach_o_32_big);
  test::write_file(dir_ / "mach-o-library", mach_o_library);
  test::write_file(dir_ / "mach-o-object", mach_o_object);
  test::write_file(dir_ / "universal", universal);
  test::write_file(dir_ / "universal-swapped", universal_swapped);
  test::write_file(dir_ / "Main.class", java_class);
  test::write_file(dir_ / "xar", "xar!" + std::string(60, '\0'));
  test::write_file(dir_ / "disk-image", disk_image);
  // The two letters with nothing but zeros after them, 64 bytes in all; on Windows this must not
  // be enough to make a program.
  test::write_file(dir_ / "mz-only", "MZ" + std::string(62, '\0'));
  test::write_file(dir_ / "install", "#!/bin/sh\necho installing\n");
  // The execute bit decides for a script: `install` and `notes` both begin with #!, but only the
  // one with the bit is a program on Linux.
  ASSERT_EQ(::chmod((dir_ / "install").c_str(), 0755), 0);
  test::write_file(dir_ / "notes", "#!/bin/sh\necho not run\n");  // no execute bit
  test::write_file(dir_ / "empty", "");
  test::write_file(dir_ / "sparse", "");
  // 4 GiB is 2^32, so the size would become 0 if it were cut to 32 bits; the ULL keeps the shift
  // itself from overflowing an int. Growing the file this way writes no data.
  fs::resize_file(dir_ / "sparse", 4ULL << 30);
  // Made by their tools, under names that say nothing.
  for (const char* name : {"elf-program", "elf-library", "elf-object", "package.deb", "package.rpm",
                           "pe-program.exe", "pe-library.dll", "installer.msi", "letter.doc",
                           "image.png", "document.pdf", "archive.zip", "letter.docx"}) {
    // "package.deb" becomes "package.deb.download", so the real ending is no longer last and the
    // contents have to give the answer.
    copy_sample(name, std::string(name) + ".download");
  }
  // An AppImage is an ELF program marked as one.
  std::string appimage = test::read_file(sample("elf-program"));
  // Overwrites three bytes at offset 8 in place, so the length and the rest of the ELF header stay
  // as they were.
  appimage.replace(8, 3, "AI\x02");
  test::write_file(dir_ / "appimage", appimage);
  // A header that claims the other byte order: the kernel runs it all the same.
  std::string claims_big = test::read_file(sample("elf-program"));
  // Offset 5 is the byte-order field of an ELF header, and 2 there says big-endian; the other
  // fields keep the order they had.
  claims_big[5] = 2;
  test::write_file(dir_ / "claims-big-endian", claims_big);

  struct Case {
    const char* system;
    std::string file;
    std::optional<std::string> kind;
  };
  const std::optional<std::string> none;
  // Some files appear under several hosts on purpose: elf-program is a program on Linux and
  // FreeBSD, each time named after the host, and none on Windows or Darwin.
  const Case cases[] = {
      {"Linux", "elf-program.download", "a Linux program (ELF executable)"},
      {"Linux", "elf-library.download", "a Linux program (ELF shared library)"},
      {"Linux", "appimage", "a Linux program (AppImage)"},
      {"Linux", "claims-big-endian", "a Linux program (ELF executable)"},
      {"Linux", "install", "a Linux program (script with #!, executable)"},
      {"Linux", "package.deb.download", "a Debian package"},
      {"Linux", "package.rpm.download", "an RPM package"},
      {"FreeBSD", "elf-program.download", "a FreeBSD program (ELF executable)"},
      {"Linux", "elf-object.download", none},
      {"Linux", "notes", none},
      {"Linux", "pe-program.exe.download", none},
      {"Linux", "mach-o-64", none},
      {"Windows", "pe-program.exe.download", "a Windows program (PE executable)"},
      {"Windows", "pe-library.dll.download", "a Windows program (PE library)"},
      {"Windows", "installer.msi.download", "a Windows installer package (MSI)"},
      {"Windows", "letter.doc.download", none},
      {"Windows", "mz-only", none},
      {"Windows", "elf-program.download", none},
      {"Windows", "install", none},
      {"Darwin", "mach-o-64", "a macOS program (Mach-O executable)"},
      {"Darwin", "mach-o-32-big", "a macOS program (Mach-O executable)"},
      {"Darwin", "mach-o-library", "a macOS program (Mach-O library)"},
      {"Darwin", "universal", "a macOS program (universal Mach-O)"},
      {"Darwin", "universal-swapped", "a macOS program (universal Mach-O)"},
      {"Darwin", "xar", "a macOS installer package (xar archive)"},
      {"Darwin", "disk-image", "a macOS disk image"},
      {"Darwin", "install", "a macOS program (script with #!, executable)"},
      {"Darwin", "mach-o-object", none},
      {"Darwin", "Main.class", none},
      {"Darwin", "elf-program.download", none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kind_of(c.system, c.file), c.kind) << c.system << ": " << c.file;
  }
  // Harmless kinds, on every host.
  for (const char* system : {"Linux", "Windows", "Darwin"}) {
    for (const char* file : {"image.png.download", "document.pdf.download", "archive.zip.download",
                             "letter.docx.download", "Main.class", "empty", "sparse"}) {
      EXPECT_EQ(kind_of(system, file), none) << system << ": " << file;
    }
  }
}

// Only a regular file is opened: a FIFO would hang the reader, and a link
// leads out of the held folder.
TEST_F(Kinds, NothingButARegularFileIsOpened) {
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  copy_sample("elf-program", "program");
  // The link points at a real program, so following it would run the callback and be noticed
  // below.
  fs::create_symlink(dir_ / "program", dir_ / "link");
  auto folder = platform::Folder::open(dir_.path());
  ASSERT_TRUE(folder);
  for (const char* name : {"fifo", "link"}) {
    bool looked_into = false;
    const auto looked = platform::look_into_beneath(
        {*folder, name}, [&](const platform::Contents&) { looked_into = true; });
    ASSERT_FALSE(looked) << name;
    // Both are refused with the same error, and the callback must not have run before the refusal.
    EXPECT_EQ(looked.error(), EINVAL) << name;
    EXPECT_FALSE(looked_into) << name;
  }
}

// No file exists for these names; the host and the ending are all there is to go by.
TEST(KindsByName, WhatTheHostRunsByNameAlone) {
  struct Case {
    const char* system;
    const char* name;
    std::optional<std::string> kind;
  };
  // "INVOICE.JS" shows that case does not matter, and "bat" that an ending needs its dot.
  // "run.bat" and "Install.command" count on one host only.
  const Case cases[] = {
      {"Windows", "run.bat", "a Windows batch file"},
      {"Windows", "INVOICE.JS", "a JScript file"},
      {"Windows", "setup.msi", "a Windows installer package (MSI)"},
      {"Windows", "Docs.lnk", "a Windows shortcut"},
      {"Windows", "notes.txt", std::nullopt},
      {"Windows", "bat", std::nullopt},
      {"Darwin", "Install.command", "a Terminal script (.command)"},
      {"Darwin", "run.bat", std::nullopt},
      {"Linux", "run.bat", std::nullopt},
      {"Linux", "Install.command", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runs_by_name(HostRules(c.system), c.name), c.kind) << c.system << ": " << c.name;
  }
}

}  // namespace
}  // namespace tovrel
