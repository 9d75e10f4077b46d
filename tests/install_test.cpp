// cmake --install into a temporary prefix, a downstream project built
// against it, the installed driver run, and the .deb and .tar.gz that CPack
// makes, unpacked and compared with the installed tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

#include "help_text.inc"

namespace fs = std::filesystem;
using test_support::run_process;

// These three paths are relative to the install prefix, like the names tree() returns, so tests
// can look them up directly or put a prefix in front. The macros are string literals joined at
// compile time. libdir must stay first, because objects at namespace scope are initialised in the
// order they are written and the other two are built from it.
const std::string libdir = KVO3_INSTALL_LIBDIR;
const std::string lib_file = libdir + "/" KVO3_LIB_FILE;  // libkvo3_daq_user.so.X.Y.Z
const std::string soname_file = libdir + "/" KVO3_SONAME;  // libkvo3_daq_user.so.X

// Installs the build into `prefix`; fails the test when that fails.
void install_into(const std::string& prefix) {
  const auto r = run_process({KVO3_CMAKE, "--install", KVO3_BUILD_DIR, "--prefix", prefix}, 300);
  // ASSERT_EQ returns only from this helper, which is why it is void. The calling test carries on
  // after a failed install, so its later checks fail as well.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Relative paths of the files and symbolic links below `dir`.
std::set<std::string> tree(const std::string& dir) {
  std::set<std::string> names;
  // A default-constructed iterator is the end marker. The walk does not descend through links to
  // directories, and it throws if the directory does not exist.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status looks at the link itself. Plain status would follow it, and a dangling link
    // would drop out of the set.
    const fs::file_status s = fs::symlink_status(it->path());
    if (fs::is_regular_file(s) || fs::is_symlink(s)) names.insert(it->path().lexically_relative(dir).string());
  }
  return names;
}

// The least that an install must contain, used for both the install and the .deb test. The callers
// look up each name, so extra files pass here. The targets file of the build configuration is left
// out, since its name varies; PutsEachPieceInItsPlace looks for it by its beginning.
std::set<std::string> expected_tree() {
  const std::string standin = libdir + "/kvo3_daq_user/standin/libkvo3_standin.so";
  std::set<std::string> want = {
      lib_file,
      soname_file,
      libdir + "/libkvo3_daq_user.so",
      libdir + "/kvo3_daq_user/host_header",
      libdir + "/pkgconfig/kvo3_daq_user.pc",
      standin,
      "bin/kvo3_standin_run",
      "bin/kvo3_check_host_abi",
      "include/kvo3_daq_user/kvo3_daq_user.h",
      "include/kvo3_daq_user/kvo3_host.h",
      "share/kvo3_daq_user/runs/demo.run",
      "share/doc/kvo3_daq_user/README.md",
      "share/doc/kvo3_daq_user/CHANGELOG.md",
      "share/doc/kvo3_daq_user/run-files.md",
      "share/doc/kvo3_daq_user/standin.md",
      libdir + "/cmake/kvo3_daq_user/kvo3_daq_user-config.cmake",
      libdir + "/cmake/kvo3_daq_user/kvo3_daq_user-config-version.cmake",
      libdir + "/cmake/kvo3_daq_user/kvo3_daq_user-targets.cmake",
      libdir + "/cmake/kvo3_daq_user/kvo3_standin-targets.cmake",
  };
  // Each package's copyright file and changelog.
  for (const char* pkg : {"libkvo3-daq-user1", "libkvo3-daq-user-dev", "kvo3-daq-user-tools"}) {
    want.insert(std::string("share/doc/") + pkg + "/copyright");
    want.insert(std::string("share/doc/") + pkg + "/changelog.gz");
  }
  // Bare command names, collected along the way so that the last loop can add one man page for
  // each. A new command needs an entry both here and under bin/ in the set.
  std::vector<std::string> commands = {"kvo3_standin_run", "kvo3_check_host_abi"};
  // The KVO3_HAVE_ macros are tested with a plain if, so each must be defined with a value, and
  // both branches have to compile in every configuration.
  if (KVO3_HAVE_H5CONVERT) {
    want.insert("bin/kvo3_h5convert");
    want.insert("share/bash-completion/completions/kvo3_h5convert");
    commands.push_back("kvo3_h5convert");
  }
  if (KVO3_HAVE_BATCH) {
    want.insert("bin/kvo3_batch");
    want.insert("share/bash-completion/completions/kvo3_batch");
    commands.push_back("kvo3_batch");
    for (const char* m : {"__init__", "_version", "backends", "cli", "join", "report", "store", "task"})
      want.insert(std::string("lib/python3/dist-packages/kvo3batch/") + m + ".py");
  }
  for (const char* c : {"kvo3-info", "kvo3-validate", "kvo3-report"}) {
    want.insert(std::string("bin/") + c);
    commands.push_back(c);
  }
  for (const char* m : {"__init__", "_version", "cli", "file", "channels"})
    want.insert(std::string("lib/python3/dist-packages/kvo3data/") + m + ".py");
  // This has to come after every push_back to commands, or a command would miss its page. The name
  // kvo3_batch gives share/man/man1/kvo3_batch.1.gz.
  if (KVO3_HAVE_MAN)
    for (const std::string& c : commands) want.insert("share/man/man1/" + c + ".1.gz");
  return want;
}

// Runs the driver `driver` in a new directory over its default run (the
// demo) and returns the table it wrote; `err` gets its standard error.
std::string run_demo(const std::string& driver, int& exit_code, std::string& err) {
  test_support::temp_dir work;
  // env -C changes directory in the child process only, so the test's own working directory stays
  // as it is and user_out.txt lands in work. The driver path must be absolute, because it is
  // resolved after that change.
  const auto r = run_process({"env", "-C", work.path(), driver, "--", "-evstat"}, 120);
  // The exit code is handed back, not checked, because one test expects the driver to fail.
  exit_code = r.exit_code;
  err = r.err;
  const std::string table = work.file("user_out.txt");
  // The table is read before work goes out of scope. A run that wrote no table gives an empty
  // string, which the test with the removed plug-in relies on.
  return test_support::file_exists(table) ? test_support::read_file(table) : std::string();
}

// The reference table for the installed, moved and unpacked drivers. The check is EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string build_tree_demo() {
  int code = 0;
  std::string err;
  const std::string table = run_demo(KVO3_DRIVER_PATH, code, err);
  EXPECT_EQ(code, 0) << err;
  return table;
}

TEST(Install, PutsEachPieceInItsPlace) {
  test_support::temp_dir dir;
  const std::string prefix = dir.file("prefix");
  install_into(prefix);
  const std::set<std::string> got = tree(prefix);
  for (const std::string& f : expected_tree()) EXPECT_TRUE(got.count(f)) << f << " not installed";
  // The configuration's own targets file, and nothing of the tests.
  bool config_targets = false;
  for (const std::string& f : got) {
    // rfind with position 0 tests whether the name starts with this text. The hyphen at the end
    // keeps the general kvo3_daq_user-targets.cmake from matching.
    if (f.rfind(libdir + "/cmake/kvo3_daq_user/kvo3_daq_user-targets-", 0) == 0) config_targets = true;
    // This looks for the letters anywhere in the relative path, so even an installed file called
    // latest.md would fail. The prefix is not part of the name and cannot trigger it.
    EXPECT_EQ(f.find("test"), std::string::npos) << f;
  }
  EXPECT_TRUE(config_targets);
  EXPECT_TRUE(fs::is_symlink(prefix + "/" + soname_file));
  // The link must hold the bare file name. An absolute target would break once the tree is moved.
  EXPECT_EQ(fs::read_symlink(prefix + "/" + soname_file).string(), KVO3_LIB_FILE);
  EXPECT_EQ(test_support::read_file(prefix + "/share/kvo3_daq_user/runs/demo.run"),
            test_support::read_file(KVO3_SOURCE_DIR "/runs/demo.run"));
}

TEST(Install, LibraryCarriesItsVersionAndNoBuildPaths) {
  test_support::temp_dir dir;
  const std::string prefix = dir.file("prefix");
  install_into(prefix);
  // readelf -d prints the dynamic section, which holds the soname, the needed libraries and the
  // run path. A build directory left there could make the loader pick up the build's own
  // libraries.
  const auto lib = run_process({"readelf", "-d", prefix + "/" + lib_file});
  ASSERT_EQ(lib.exit_code, 0) << lib.err;
  EXPECT_NE(lib.out.find("Library soname: [" KVO3_SONAME "]"), std::string::npos) << lib.out;
  EXPECT_EQ(lib.out.find(KVO3_BUILD_DIR), std::string::npos) << lib.out;
  const auto driver = run_process({"readelf", "-d", prefix + "/bin/kvo3_standin_run"});
  ASSERT_EQ(driver.exit_code, 0) << driver.err;
  EXPECT_EQ(driver.out.find(KVO3_BUILD_DIR), std::string::npos) << driver.out;
  // The loader replaces $ORIGIN with the directory of the running executable, so libraries are
  // found relative to bin/ wherever the tree lies.
  EXPECT_NE(driver.out.find("$ORIGIN"), std::string::npos) << driver.out;
}

// The installed driver loads the installed plug-in, not the build's: the
// same table as the build tree's driver, and once the installed plug-in is
// gone it fails naming the installed path.
TEST(Install, InstalledDriverRunsTheDemoWithTheInstalledPlugIn) {
  test_support::temp_dir dir;
  const std::string prefix = dir.file("prefix");
  install_into(prefix);
  int code = -1;
  std::string err;
  const std::string table = run_demo(prefix + "/bin/kvo3_standin_run", code, err);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(table, build_tree_demo());
  EXPECT_NE(err.find("kvo3_standin_run: 12 events"), std::string::npos) << err;

  // Only the soname link goes; the versioned library file stays. The failure below therefore shows
  // that the driver opens the plug-in through the link.
  fs::remove(prefix + "/" + soname_file);
  const std::string none = run_demo(prefix + "/bin/kvo3_standin_run", code, err);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(none, "");
  // The expected path runs through bin/.., so the driver works it out from its own location.
  EXPECT_NE(err.find("cannot load plug-in " + prefix + "/bin/../" + soname_file), std::string::npos) << err;
}

TEST(Install, InstalledTreeWorksWhereverItIsMoved) {
  test_support::temp_dir dir;
  install_into(dir.file("first"));
  // Renaming leaves nothing at the first place, so any absolute path recorded during the install
  // would now lead nowhere.
  fs::rename(dir.file("first"), dir.file("moved"));
  int code = -1;
  std::string err;
  const std::string table = run_demo(dir.file("moved") + "/bin/kvo3_standin_run", code, err);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(table, build_tree_demo());
}

TEST(Install, InstalledBatchToolRunsWithItsModulesAndTheInstalledConverter) {
  if (!KVO3_HAVE_BATCH || !KVO3_HAVE_H5CONVERT) GTEST_SKIP() << "no batch tool or no converter in this build";
  test_support::temp_dir dir;
  const std::string prefix = dir.file("prefix");
  install_into(prefix);
  const std::string out = dir.file("bt");
  // The braces in {run} and {words} reach kvo3_batch as they stand; nothing is filled in here. No
  // argument names the converter, so the tool has to find it by itself.
  const auto r = run_process(
      {prefix + "/bin/kvo3_batch", "run", "--out", out, "--command", prefix + "/bin/kvo3_standin_run {run} -- {words}",
       "--words", "-hdf5", "--convert-option", "--skip-bad-rows", prefix + "/share/kvo3_daq_user/runs/demo.run"},
      300);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(test_support::file_exists(out + "/beamtime.h5"));
  EXPECT_TRUE(test_support::file_exists(out + "/runs/demo/demo.h5"));
  // The quotes on both sides make this match the whole JSON string, so a converter from another
  // directory, or a bare command name, does not pass.
  EXPECT_NE(test_support::read_file(out + "/batch.json").find("\"" + prefix + "/bin/kvo3_h5convert\""),
            std::string::npos);
}

TEST(Install, InstalledHostCheckFindsTheInstalledPlugIn) {
  test_support::temp_dir dir;
  const std::string prefix = dir.file("prefix");
  install_into(prefix);
  const auto r = run_process(
      {prefix + "/bin/kvo3_check_host_abi", prefix + "/" + libdir + "/kvo3_daq_user/standin/libkvo3_standin.so"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(prefix + "/" + soname_file), std::string::npos) << r.out;
}

TEST(Install, DownstreamProjectFindsThePackage) {
  test_support::temp_dir dir;
  const std::string prefix = dir.file("prefix");
  install_into(prefix);
  const std::string build = dir.file("downstream");
  // CMAKE_PREFIX_PATH leads the package search to the temporary prefix. Compiler, generator and
  // sanitizer flags are handed on so that the downstream program is built to match the plug-in it
  // links.
  const auto conf = run_process(
      {KVO3_CMAKE, "-S", KVO3_SOURCE_DIR "/tests/downstream", "-B", build, "-G", KVO3_GENERATOR,
       "-DCMAKE_CXX_COMPILER=" KVO3_CXX, "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_FLAGS=" KVO3_SANITIZE_FLAGS,
       "-DCMAKE_EXE_LINKER_FLAGS=" KVO3_SANITIZE_FLAGS},
      300);
  ASSERT_EQ(conf.exit_code, 0) << conf.out << conf.err;
  const auto make = run_process({KVO3_CMAKE, "--build", build}, 300);
  ASSERT_EQ(make.exit_code, 0) << make.out << make.err;
  const auto r = run_process({build + "/downstream"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string help;
  for (const char* line : help_lines) help += line;
  // The whole output is compared, so any extra line fails. The plug-in path is expected with the
  // full version in its name, not as the soname link.
  EXPECT_EQ(r.out, "plugin " + prefix + "/" + lib_file + "\nversion " KVO3_VERSION "\nfile ./user_out.txt\n" + help);
}

// The source tree built inside a downstream project's build
// (add_subdirectory): its paths are its own, not the top project's.
TEST(Subproject, DownstreamProjectBuildsTheSourceTreeInside) {
  test_support::temp_dir dir;
  const std::string build = dir.file("downstream");
  // Here the plug-in is itself built by the downstream project, so the shared linker flags are
  // passed too, unlike in the test against the installed package.
  const auto conf = run_process(
      {KVO3_CMAKE, "-S", KVO3_SOURCE_DIR "/tests/downstream_subdir", "-B", build, "-G", KVO3_GENERATOR,
       "-DCMAKE_CXX_COMPILER=" KVO3_CXX, "-DKVO3_SOURCE_DIR=" KVO3_SOURCE_DIR, "-DKVO3_TESTS=OFF", "-DKVO3_BENCH=OFF",
       "-DCMAKE_CXX_FLAGS=" KVO3_SANITIZE_FLAGS, "-DCMAKE_EXE_LINKER_FLAGS=" KVO3_SANITIZE_FLAGS,
       "-DCMAKE_SHARED_LINKER_FLAGS=" KVO3_SANITIZE_FLAGS},
      300);
  ASSERT_EQ(conf.exit_code, 0) << conf.out << conf.err;
  // Naming the target builds the downstream program and what it depends on, and leaves out the
  // rest of the source tree.
  const auto make = run_process({KVO3_CMAKE, "--build", build, "--target", "downstream"}, 600);
  ASSERT_EQ(make.exit_code, 0) << make.out << make.err;
  const auto r = run_process({build + "/downstream"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string help;
  for (const char* line : help_lines) help += line;
  // The library is expected in the kvo3 directory of the downstream build, not in the top of it
  // and not in this build's own tree.
  EXPECT_EQ(r.out,
            "plugin " + build + "/kvo3/" KVO3_LIB_FILE "\nversion " KVO3_VERSION "\nfile ./user_out.txt\n" + help);
}

// Runs cpack with generator `gen` into `out`; returns the one file it made
// with the ending `ending`.
std::string make_package(const std::string& gen, const std::string& out, const std::string& ending) {
  const auto r = run_process({KVO3_CPACK, "-G", gen, "--config", KVO3_BUILD_DIR "/CPackConfig.cmake", "-B", out}, 300);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    // An ends-with test. The length check comes first because the subtraction is unsigned and
    // would wrap for a short name. For a.tar.gz, 8 characters against 7, the comparison starts at
    // 1. path::extension would not do, as it gives only .gz.
    if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
      made.push_back(e.path().string());
  }
  EXPECT_EQ(made.size(), 1u) << r.out;
  // An empty string tells the caller that nothing was made; the tarball test stops on it.
  return made.empty() ? std::string() : made.front();
}

// Every .deb that cpack makes in `out` (the library, -dev and tools packages).
std::vector<std::string> make_debs(const std::string& out) {
  const auto r = run_process({KVO3_CPACK, "-G", "DEB", "--config", KVO3_BUILD_DIR "/CPackConfig.cmake", "-B", out}, 300);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") made.push_back(e.path().string());
  // Directory order is unspecified, so sorting gives the packages the same order on every run.
  std::sort(made.begin(), made.end());
  return made;
}

TEST(Package, DebsHoldTheInstalledTree) {
  test_support::temp_dir dir;
  const std::vector<std::string> debs = make_debs(dir.file("pkg"));
  ASSERT_EQ(debs.size(), 3u);
  std::set<std::string> names;
  const std::string root = dir.file("root");
  for (const std::string& deb : debs) {
    const auto fields = run_process({"dpkg-deb", "-f", deb, "Package", "Version"});
    ASSERT_EQ(fields.exit_code, 0) << fields.err;
    // The newline after the version makes the match exact: with 1.2 expected, 1.2.1 would not
    // pass.
    EXPECT_NE(fields.out.find("Version: " KVO3_PACKAGE_VERSION "\n"), std::string::npos) << fields.out;
    // With two fields requested, dpkg-deb prints each with its name, so the first line is kept
    // whole, as in "Package: libkvo3-daq-user1".
    names.insert(fields.out.substr(0, fields.out.find('\n')));
    // dpkg -x unpacks the files without installing the package or running its scripts. All three
    // go into one root, because only together do they make up the installed tree.
    const auto x = run_process({"dpkg", "-x", deb, root});
    ASSERT_EQ(x.exit_code, 0) << x.err;
  }
  EXPECT_EQ(names, (std::set<std::string>{"Package: kvo3-daq-user-tools", "Package: libkvo3-daq-user-dev",
                                          "Package: libkvo3-daq-user1"}));
  install_into(dir.file("prefix"));
  // Equal sets catch both a file that no package holds and one that only a package holds. The
  // expected list is still checked next, since a file absent from both trees would go unnoticed
  // here.
  EXPECT_EQ(tree(root + "/usr"), tree(dir.file("prefix")));
  for (const std::string& f : expected_tree()) EXPECT_TRUE(fs::exists(root + "/usr/" + f)) << f;
  // The unpacked packages run where they lie.
  int code = -1;
  std::string err;
  const std::string table = run_demo(root + "/usr/bin/kvo3_standin_run", code, err);
  ASSERT_EQ(code, 0) << err;
  EXPECT_EQ(table, build_tree_demo());
}

TEST(Package, TarballHoldsTheInstalledTree) {
  test_support::temp_dir dir;
  const std::string tgz = make_package("TGZ", dir.file("pkg"), ".tar.gz");
  ASSERT_FALSE(tgz.empty());
  const std::string root = dir.file("root");
  // tar -C needs a directory that exists already, whereas dpkg -x makes its own.
  fs::create_directory(root);
  const auto x = run_process({"tar", "-xzf", tgz, "-C", root});
  ASSERT_EQ(x.exit_code, 0) << x.err;
  // One top directory named after the package and its version.
  std::vector<std::string> tops;
  for (const auto& e : fs::directory_iterator(root)) tops.push_back(e.path().filename().string());
  // This must stop the test, because tops[0] is used from here on.
  ASSERT_EQ(tops.size(), 1u);
  // The hyphen after the version shows that the version ends there and that more of the name
  // follows.
  EXPECT_EQ(tops[0].rfind("kvo3-daq-user-" KVO3_PACKAGE_VERSION "-", 0), 0u) << tops[0];
  install_into(dir.file("prefix"));
  // The top directory is made part of the root, so that both sets hold paths relative to a prefix.
  EXPECT_EQ(tree(root + "/" + tops[0]), tree(dir.file("prefix")));
}

}  // namespace
