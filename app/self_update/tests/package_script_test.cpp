// scripts/package.sh against the updater: the release ZIP it makes is one
// that the self-update installs, and a build it cannot package is refused.

#include <sys/stat.h>
#include <unistd.h>

#include <png.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "app/os/platform.hpp"
#include "app/self_update/self_update.hpp"
#include "core/crypto.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/result_matchers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tool_runner.hpp"

namespace quilmora::testing {
namespace {

namespace fs = std::filesystem;

const fs::path k_script = source_dir() / "scripts" / "package.sh";

// The text ends up in the script's body, so a test can tell from the file's contents which build a
// program came from.
void write_executable(const fs::path& path, const std::string& text) {
  write_file(path, "#!/bin/sh\necho " + text + "\n");
  fs::permissions(path, fs::perms(0755));
}

// A build folder as CMake leaves it on Linux: the cache with the project's
// version, and the bundle with both executables and the resources.
void make_build(const fs::path& build, const std::string& version) {
  // The version goes into the cache and into both programs, so an installed bundle shows which
  // build it came from. The refusal cases below each damage one part of this layout, so it has to
  // be complete enough for the script to accept it untouched.
  write_file(build / "CMakeCache.txt",
             "CMAKE_BUILD_TYPE:STRING=Release\n"
             "CMAKE_PROJECT_VERSION:STATIC=" +
                 version + "\n");
  write_executable(build / "bundle" / "bin" / "quilmora_launcher", version);
  write_executable(build / "bundle" / "bin" / "quilmora-devserver", "host " + version);
  write_file(build / "bundle" / "resources" / "service-config.json", "{}");
  write_file(build / "bundle" / "resources" / "icons" / "icon.png", "png");
}

// Strips the line ends that follow a printed path, so "a.zip\r\n" becomes "a.zip"; other trailing
// blanks stay and would fail a comparison.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

TEST(PackageScript, MakesThePackageTheUpdaterInstalls) {
  if (os::k_build_os != os::Os::Linux) {
    GTEST_SKIP() << "the macOS package is made and checked by the macOS workflow";
  }
  TempDir dir;
  make_build(dir / "build", "0.2.7");
  const auto run = testing::run_tool(
      {"bash", k_script.string(), (dir / "build").string(), (dir / "dist").string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The name carries the feed's key of this platform.
  const fs::path package =
      dir / "dist" / ("launcher-0.2.7-" + std::string(os::platform_release_key()) + ".zip");
  // The whole output is compared, so the script may print nothing besides the package's path when
  // it succeeds.
  EXPECT_EQ(trimmed(run.output), package.string());
  ASSERT_TRUE(fs::is_regular_file(package));

  // Signed as a release is, and installed over an older bundle.
  testing::MinisignTool tool;
  // The updater gets the public key of the same tool that signs the package below, so install()
  // runs its real signature check. The endpoint is there because create() refuses an empty list;
  // neither create() nor install() contacts it.
  UpdaterSettings settings;
  settings.endpoints = {"https://quilmora.example/_quilmora/launcher/latest.json"};
  settings.public_key = tool.public_key_base64();
  auto updater = LauncherUpdater::create(settings);
  ASSERT_OK(updater);
  const LauncherRelease release{"0.2.7", "https://quilmora.example/p.zip",
                                base64_encode(tool.sign(package))};
  // The name differs from the build's own "bundle" folder, so the checks below also show that the
  // new bundle takes the name of the one it replaces.
  const fs::path installed = dir / "apps" / "Minecraft";
  make_build(dir / "old", "0.2.6");
  fs::create_directories(installed.parent_path());
  // A rename does not create missing parents, hence the folder made just before. Both paths lie in
  // the same temporary folder, so the move stays within one file system.
  fs::rename(dir / "old" / "bundle", installed);
  ASSERT_OK(updater->install(release, package, installed, "quilmora_launcher",
                             os::platform_table(os::Os::Linux, os::k_build_arch).bundle));

  // The older bundle held 0.2.6 in these files, so reading 0.2.7 proves that the contents were
  // exchanged and not merely left in place.
  EXPECT_EQ(read_file(installed / "bin" / "quilmora_launcher"), "#!/bin/sh\necho 0.2.7\n");
  EXPECT_EQ(read_file(installed / "bin" / "quilmora-devserver"), "#!/bin/sh\necho host 0.2.7\n");
  // The execute permission has to survive both the packing and the unpacking; a launcher with the
  // right text but without it could not be restarted.
  EXPECT_EQ(access((installed / "bin" / "quilmora_launcher").c_str(), X_OK), 0);
  EXPECT_EQ(read_file(installed / "resources" / "icons" / "icon.png"), "png");
}

TEST(PackageScript, RefusesABuildItCannotPackage) {
  if (os::k_build_os != os::Os::Linux) {
    GTEST_SKIP() << "the macOS package is made and checked by the macOS workflow";
  }
  // Each case starts from a build the script accepts and spoils one thing in it. The message is a
  // part of the expected output, which ties the refusal to that particular damage.
  const struct {
    const char* name;
    std::function<void(const fs::path& build)> spoil;
    const char* message;
  } cases[] = {
      {"no build folder", [](const fs::path& build) { fs::remove(build / "CMakeCache.txt"); },
       "is not a build folder (no CMakeCache.txt)"},
      {"no version",
       [](const fs::path& build) {
         // Replaces the whole cache file: it still exists, so the check for a build folder passes,
         // but the line with the project's version is gone.
         write_file(build / "CMakeCache.txt", "CMAKE_BUILD_TYPE:STRING=x\n");
       },
       "no project version in"},
      {"no launcher",
       [](const fs::path& build) { fs::remove(build / "bundle" / "bin" / "quilmora_launcher"); },
       "the build has no executable"},
      {"launcher not executable",
       [](const fs::path& build) {
         // The file stays and loses just its execute bits, so a script that tested for mere
         // existence would fail this case.
         fs::permissions(build / "bundle" / "bin" / "quilmora_launcher", fs::perms(0644));
       },
       "the build has no executable"},
      {"no command host",
       [](const fs::path& build) { fs::remove(build / "bundle" / "bin" / "quilmora-devserver"); },
       "the build has no executable"},
      {"the publisher's tool in the bundle (a build from before it moved out)",
       [](const fs::path& build) {
         write_executable(build / "bundle" / "bin" / "quilmora-publish", "publisher");
       },
       "the bundle's bin/ holds quilmora-publish, which is not part of the launcher"},
      {"no service configuration",
       [](const fs::path& build) {
         fs::remove(build / "bundle" / "resources" / "service-config.json");
       },
       "the build has no resources/service-config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so neither the damage nor any output of one case reaches the
    // next.
    TempDir dir;
    make_build(dir / "build", "0.2.7");
    c.spoil(dir / "build");
    const auto run = testing::run_tool(
        {"bash", k_script.string(), (dir / "build").string(), (dir / "dist").string()});
    // The exit code alone would also be satisfied by an unrelated failure, such as a missing tool;
    // the message check below rules that out.
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    // Nothing half made is left to be published by mistake.
    EXPECT_TRUE(!fs::exists(dir / "dist") || fs::is_empty(dir / "dist"));
  }
}

// The build's own layout: the application folder that CMake fills is what
// a release packs, so the publisher's tool must not be in it, and the
// devserver sits beside the launcher (inside Contents/ on macOS, where
// nothing outside Contents/ is sealed by the signature).
TEST(BuiltBundle, HoldsTheDevserverBesideTheLauncherAndNotThePublisher) {
  // The comparison in `inside` works on the text of the paths and not on the file system, so both
  // sides are normalized first; a leftover ".." or "." would otherwise spoil it.
  const fs::path bundle = bundle_dir().lexically_normal();
  // A path is inside when the way to it from the bundle does not begin by going up. For a bundle
  // /b/bundle, /b/bundle/bin/x gives "bin/x" and counts as inside, while /b/tools/x gives
  // "../tools/x" and does not. An empty result means no relative path could be formed, and counts
  // as outside.
  const auto inside = [&bundle](const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(bundle);
    return !relative.empty() && *relative.begin() != "..";
  };
  const fs::path publisher = publish_program();
  EXPECT_FALSE(inside(publisher)) << publisher;

  const fs::path devserver = devserver_program();
  const os::BundleLayout layout = os::running_platform().bundle;
  EXPECT_EQ(devserver.parent_path().lexically_normal(),
            (bundle / layout.executable_dir).lexically_normal());
}

// scripts/check-macho.sh reads otool's output; here a stand-in otool prints
// what a real one printed for such files, so the parsing and the rules are
// checked on any system.
TEST(MachOCheck, AcceptsOnlySystemLibrariesAndMacOs11) {
  TempDir dir;
  const fs::path script = source_dir() / "scripts" / "check-macho.sh";
  const fs::path answers = dir / "otool-answers";
  fs::create_directories(answers);
  // Called as "otool -L <path>/Quilmora", this prints the file Quilmora-L from the answers folder,
  // and with -l the file Quilmora-l. The answers are therefore chosen by the file's base name and
  // the option, whatever folder the app is in.
  write_file(dir / "otool",
             "#!/bin/sh\n"
             "cat \"$FAKE_OTOOL_ANSWERS/$(basename \"$2\")$1\"\n");
  fs::permissions(dir / "otool", fs::perms(0755));
  // Mach-O 64-bit, arm64; and a Java class file, which shares the fat magic.
  const std::string thin("\xcf\xfa\xed\xfe\x0c\x00\x00\x01rest", 12);
  // The length is passed because the bytes contain zeros: built from a plain C string, this one
  // would end after four bytes. The text after the last escape starts with "r", which is no hex
  // digit; a letter from a to f there would be read as part of the escape.
  const std::string java_class("\xca\xfe\xba\xbe\x00\x00\x00\x41rest", 12);
  const std::string system_libraries =
      "/x/Quilmora:\n"
      "\t/System/Library/Frameworks/WebKit.framework/Versions/A/WebKit (compatibility version "
      "1.0.0, current version 619.1.26)\n"
      "\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1700.255.0)\n";
  // Only the minimum system version varies between the cases, so it is the one parameter; the
  // surrounding lines keep the layout the script has to parse.
  const auto build_version = [](const std::string& minos) {
    return "Load command 9\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n    minos " +
           minos + "\n      sdk 15.2\n   ntools 1\n";
  };

  // The first row is the accepted one. Each later row changes either the libraries or the load
  // commands and keeps the other input good, so a refusal can come from one rule alone.
  const struct {
    const char* name;
    std::string libraries;  // otool -L
    std::string commands;   // otool -l
    const char* fault;      // nullptr: accepted
  } cases[] = {
      {"system libraries, macOS 11", system_libraries, build_version("11.0"), nullptr},
      {"a Homebrew keg", system_libraries + "\t/opt/homebrew/opt/curl/lib/libcurl.4.dylib (c)\n",
       build_version("11.0"),
       "Contents/MacOS/Quilmora links /opt/homebrew/opt/curl/lib/libcurl.4.dylib, which a "
       "player's Mac does not have"},
      {"a library beside the app", system_libraries + "\t@rpath/libzip.5.dylib (c)\n",
       build_version("11.0"), "Contents/MacOS/Quilmora links @rpath/libzip.5.dylib"},
      {"built for macOS 14", system_libraries, build_version("14.0"),
       "Contents/MacOS/Quilmora is built for macOS 14.0, not 11.0"},
      {"no build version", system_libraries, "Load command 0\n      cmd LC_SEGMENT_64\n",
       "Contents/MacOS/Quilmora names no minimum macOS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path app = dir / "app" / "Quilmora.app";
    // The app is built anew for each case. The two answer files keep their names and are written
    // over, so they need no removal.
    fs::remove_all(dir / "app");
    write_file(app / "Contents" / "MacOS" / "Quilmora", thin);
    write_file(app / "Contents" / "Resources" / "Game.class", java_class);
    write_file(answers / "Quilmora-L", c.libraries);
    write_file(answers / "Quilmora-l", c.commands);
    // Going through env sets the two variables for this one run and leaves the test process's own
    // environment alone.
    const auto run = testing::run_tool({"env", "OTOOL=" + (dir / "otool").string(),
                                        "FAKE_OTOOL_ANSWERS=" + answers.string(), "bash",
                                        script.string(), (dir / "app").string()});
    if (c.fault == nullptr) {
      EXPECT_EQ(run.exit_code, 0) << run.output;
      // The count is part of the check: the app holds two files, and the total of 1 shows that the
      // Java class was not taken for a Mach-O file.
      EXPECT_NE(run.output.find("1 Mach-O files link only the system's libraries"),
                std::string::npos)
          << run.output;
    } else {
      EXPECT_NE(run.exit_code, 0) << run.output;
      EXPECT_NE(run.output.find(std::string("Quilmora.app/") + c.fault), std::string::npos)
          << run.output;
    }
  }

  // A package with no Mach-O file at all is no macOS package.
  fs::remove_all(dir / "app");
  write_file(dir / "app" / "readme.txt", "text");
  const auto empty = testing::run_tool({"bash", script.string(), (dir / "app").string()});
  EXPECT_NE(empty.exit_code, 0);
  EXPECT_NE(empty.output.find("no Mach-O file in"), std::string::npos) << empty.output;
}

// A decoded image with four bytes per pixel and no padding between rows. Width and height of zero
// with no pixels is what a failed decode gives.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  // Points at the four bytes of one pixel: in a picture 256 wide, x = 2 and y = 1 give (256 + 2) *
  // 4 = 1032. Nothing checks the range, so callers must first know the picture's size. The pointer
  // holds as long as `rgba` is neither resized nor destroyed.
  const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

// Reads a PNG in libpng's two steps: the header first, then the pixels, converted to RGBA whatever
// the file stores. A failure is recorded with ADD_FAILURE, because the fatal ASSERT macros cannot
// be used in a function that returns a value. The caller then gets an empty picture, and its size
// assertions stop the test before a pixel is touched.
Picture decode_png(const fs::path& path) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    ADD_FAILURE() << path << ": " << image.message;
    return picture;
  }
  // Has to be set between the two steps: the buffer size computed below and the layout that libpng
  // writes both depend on it.
  image.format = PNG_FORMAT_RGBA;
  picture.width = image.width;
  picture.height = image.height;
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  // The row stride of 0 asks for tightly packed rows, which is the layout that pixel() computes
  // with.
  if (png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr) == 0) {
    ADD_FAILURE() << path << ": " << image.message;
    picture = {};
  }
  return picture;
}

// The macOS icon set is drawn from the shipped icon's pixel grid: each size,
// up to 1024 px, is the same picture with whole-pixel cells, not a smoothed
// scaling of the 256 px one.
TEST(AppIcon, EverySizeIsTheSourceGridWithWholePixelCells) {
  TempDir dir;
  const fs::path source = source_dir() / "resources" / "icons" / "icon.png";
  const fs::path iconset = dir / "Quilmora.iconset";
  const auto run =
      testing::run_tool({"python3", (source_dir() / "scripts" / "draw-icon.py").string(),
                         source.string(), iconset.string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const Picture original = decode_png(source);
  // The lookup below has 256 written into it, so a source of another size must stop the test here.
  ASSERT_EQ(original.width, 256u);
  ASSERT_EQ(original.height, 256u);
  const struct {
    const char* file;
    std::uint32_t size;
  } sizes[] = {{"icon_16x16.png", 16},    {"icon_16x16@2x.png", 32},
               {"icon_32x32.png", 32},    {"icon_32x32@2x.png", 64},
               {"icon_128x128.png", 128}, {"icon_128x128@2x.png", 256},
               {"icon_256x256.png", 256}, {"icon_256x256@2x.png", 512},
               {"icon_512x512.png", 512}, {"icon_512x512@2x.png", 1024}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.file);
    const Picture drawn = decode_png(iconset / s.file);
    // Fatal on purpose: with a smaller picture the loops below would read past the end of its
    // pixels.
    ASSERT_EQ(drawn.width, s.size);
    ASSERT_EQ(drawn.height, s.size);
    // Each drawn pixel has the colour of the source pixel at the same place:
    // no blend of neighbouring cells anywhere.
    std::size_t differing = 0;
    for (std::uint32_t y = 0; y < s.size; ++y) {
      for (std::uint32_t x = 0; x < s.size; ++x) {
        // Multiplying before dividing keeps the integer arithmetic exact enough. At 1024 px, x =
        // 1023 maps to 261888 / 1024 = 255, and four drawn columns share each source column. At 16
        // px, x = 3 maps to 48, so one source pixel in sixteen is looked at in each direction.
        const std::uint8_t* want = original.pixel(x * 256 / s.size, y * 256 / s.size);
        // Compares all four bytes, alpha included. The differences are counted and checked once
        // per size, as a wrong 1024 px picture could otherwise report over a million failures.
        differing += std::equal(want, want + 4, drawn.pixel(x, y)) ? 0 : 1;
      }
    }
    EXPECT_EQ(differing, 0u);
  }

  // A photo-like picture has no grid to draw from: refused, not smoothed.
  std::vector<std::uint8_t> gradient(64 * 64 * 4);
  // at / 4 is the pixel's number and every fourth byte is an opaque alpha. The grey value climbs
  // by one per pixel and wraps after 250, so pixel 250 is 250 and pixel 251 is 0. Neighbours in a
  // row therefore always differ, which leaves no cell wider than one pixel.
  for (std::size_t at = 0; at < gradient.size(); ++at) {
    gradient[at] = static_cast<std::uint8_t>(at % 4 == 3 ? 255 : at / 4 % 251);
  }
  // Sixty cells cannot be drawn with whole pixels in the smallest icon of 16 px, which is the size
  // the expected message names.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 60;
  image.height = 60;
  image.format = PNG_FORMAT_RGBA;
  // Fatal, because without this file the script would be refusing a missing picture and not a
  // smooth one.
  ASSERT_NE(
      png_image_write_to_file(&image, (dir / "smooth.png").c_str(), 0, gradient.data(), 0, nullptr),
      0);
  const auto refused =
      testing::run_tool({"python3", (source_dir() / "scripts" / "draw-icon.py").string(),
                         (dir / "smooth.png").string(), (dir / "smooth.iconset").string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.output.find("do not divide 16 px: it needs a drawing of its own"),
            std::string::npos)
      << refused.output;
}

}  // namespace
}  // namespace quilmora::testing
