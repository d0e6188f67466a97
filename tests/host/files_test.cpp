// The file service and the temporary-name service: names are unique across
// threads, made privately and removed with the handle; files open, write,
// read back, position and close; every refused open returns null with the
// status set.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using hosttest::host;

// Services are loaded by name and called through numbered words of their objects, with the
// function types declared here giving each word its signature. A name comes from the zvhamo
// service, is opened through zvjirt, and the returned file is read, written, positioned and closed
// through its own words. Releasing the zvhamo service removes the names it issued and their
// private directory, so the tests close files first and look for leftovers after the release.
// ScratchTemp is declared before the services because its directory must be empty when it goes.
omb::ZvSibling* load(const char* name) {
  std::u16string wide = ombhost::hostutf16(name);
  return omb::zvloadsibling(host(), wide.data(), static_cast<int64_t>(wide.size()));
}

// k counts 8-byte words, not bytes: word 16 lies at offset 128. The signature is taken from Fn
// unchecked, so a wrong alias or index calls through a wrong pointer.
template <class Fn>
Fn word(void* object, int k) {
  void* w;
  std::memcpy(&w, static_cast<char*>(object) + 8 * k, 8);
  return reinterpret_cast<Fn>(w);
}

using TempName = uint32_t (*)(omb::ZvSibling*, uint64_t, uint64_t, uint64_t, char16_t* buf, int64_t* len, uint64_t);
using Open = void* (*)(omb::ZvSibling*, const char16_t* name, int64_t len, const void* attributes, uint64_t,
                       uint64_t, const char16_t* fileref, uint32_t* status, uint64_t);
using Close = uint32_t (*)(void* file);
using Read = uint32_t (*)(void* file, void** buffer, int64_t* bytes, uint32_t* got, uint64_t, const void* control);
using Write = uint32_t (*)(void* file, const void* buffer, int64_t bytes, uint32_t count, uint64_t,
                           const void* control);
using Tell = uint32_t (*)(void* file, int64_t* pos, const void* control);
using Seek = uint32_t (*)(void* file, const int64_t* pos, int64_t flag, uint64_t);

// lstat does not follow a link, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// A scratch directory for the temporary names of one test.
struct ScratchTemp {
  std::string dir;
  ScratchTemp() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ombhosttestXXXXXX";
    dir = mkdtemp(pattern);
    ombhost::hostsettempdirectory(dir);
  }
  ~ScratchTemp() {
    ombhost::hostsettempdirectory("");
    // rmdir removes only an empty directory, so the service that issued names in it has to be
    // released before this point.
    rmdir(dir.c_str());
  }
};

// len carries the capacity in UTF-16 units in and the name's length out. The buffer is fixed at
// 260 units, so cap must not be larger. A failure gives an empty string with the status in
// *status.
std::u16string tempname(omb::ZvSibling* svc, uint32_t* status, int64_t cap = 260) {
  char16_t buf[260];
  int64_t len = cap;
  *status = word<TempName>(svc, 16)(svc, 0, 0, 0xFFFFFFFFu, buf, &len, 0);
  return *status == 0 ? std::u16string(buf, static_cast<size_t>(len)) : std::u16string();
}

TEST(TempNames, UniqueAcrossThreadsPrivateAndRemoved) {
  ScratchTemp scratch;
  // The count covers more than this test's service, so it is compared with its starting value and
  // not with zero.
  const int64_t before = ombhost::hostlivetempnames();
  omb::ZvSibling* svc = load("zvhamo");
  constexpr int kThreads = 8, kEach = 40;
  std::mutex mutex;
  std::vector<std::string> names;
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t status = 1;
        std::u16string name = tempname(svc, &status);
        EXPECT_EQ(status, 0u);
        // The lock is taken only after the name is made; it protects the vector and leaves the
        // calls to the service free to overlap.
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(ombhost::hostutf8(name));
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(names.size(), static_cast<size_t>(kThreads * kEach));
  // A set drops duplicates, so equal sizes mean that all 320 names differ.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(ombhost::hostlivetempnames(), before + kThreads * kEach);
  std::string parent;
  for (const std::string& n : names) {
    ASSERT_EQ(n.rfind(scratch.dir + "/", 0), 0u) << n;
    struct stat st{};
    ASSERT_EQ(lstat(n.c_str(), &st), 0) << n;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner may read or write the file, and the directory check below likewise wants
    // access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    // Ends up as the directory of the last name, which is then checked once for its mode and once
    // for its removal.
    parent = n.substr(0, n.rfind('/'));
  }
  struct stat dirst{};
  ASSERT_EQ(stat(parent.c_str(), &dirst), 0);
  EXPECT_EQ(dirst.st_mode & 0777, 0700u);
  // The release is what deletes the files and their directory; the scratch directory still exists
  // here, so their absence is not due to its own removal.
  EXPECT_EQ(omb::zvrelease(svc), 0u);
  for (const std::string& n : names) EXPECT_FALSE(exists(n)) << n;
  EXPECT_FALSE(exists(parent));
  EXPECT_EQ(ombhost::hostlivetempnames(), before);
}

TEST(TempNames, TooSmallABufferLeavesNothing) {
  ScratchTemp scratch;
  const int64_t before = ombhost::hostlivetempnames();
  omb::ZvSibling* svc = load("zvhamo");
  // Eight units cannot hold even the scratch directory's path, which every issued name starts
  // with.
  char16_t buf[8];
  int64_t len = 8;
  EXPECT_EQ(word<TempName>(svc, 16)(svc, 0, 0, 0xFFFFFFFFu, buf, &len, 0), ombhost::kZvTooSmall);
  // On this failure len comes back larger than the capacity passed in, and the live count shows
  // that no name was kept.
  EXPECT_GT(len, 8);
  EXPECT_EQ(ombhost::hostlivetempnames(), before);
  omb::zvrelease(svc);
}

// A temporary directory that cannot take the private directory is passed
// over for the next one: a first directory that does not exist leaves the
// names to /tmp.
TEST(TempNames, DirectoryThatTakesNothingFallsBackToTmp) {
  ScratchTemp scratch;
  const std::string missing = scratch.dir + "/absent";
  // Replaces the directory that ScratchTemp has just set; its destructor sets the directory again
  // at the end.
  ombhost::hostsettempdirectory(missing);
  omb::ZvSibling* svc = load("zvhamo");
  uint32_t status = 1;
  const std::string name = ombhost::hostutf8(tempname(svc, &status));
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(name.rfind("/tmp/ombrix.", 0), 0u) << name;
  EXPECT_TRUE(exists(name));
  EXPECT_FALSE(exists(missing));
  EXPECT_EQ(omb::zvrelease(svc), 0u);
  EXPECT_FALSE(exists(name));
  // The private directory was made directly under /tmp, outside the scratch directory, so only the
  // release can have removed it.
  EXPECT_FALSE(exists(name.substr(0, name.rfind('/'))));
}

// Steps of 0.5 from a chosen start: values(6, 100) runs from 100 to 102.5. Different starts keep
// the records distinguishable after they are read back.
std::vector<double> values(int n, double from) {
  std::vector<double> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + 0.5 * i;
  return v;
}

// The residual store's round trip: two records written, positions noted,
// read back from the start and from a noted position, a read past the end.
TEST(FileService, WriteReadPositionClose) {
  ScratchTemp scratch;
  omb::ZvSibling* names = load("zvhamo");
  omb::ZvSibling* files = load("zvjirt");
  uint32_t status = 1;
  std::u16string name = tempname(names, &status);
  ASSERT_EQ(status, 0u);
  unsigned char attributes[344] = {};
  const uint64_t control[4] = {};
  // Starts as an error code, so the 0 expected below must have been written by the open itself.
  status = omb::kZvNotBuilt;
  void* f = word<Open>(files, 10)(files, name.data(), static_cast<int64_t>(name.size()), attributes, 0, 0,
                                  u"UTILITY", &status, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(status, 0u);
  const int p = 3;
  std::vector<double> r1 = values(2 * p, 1), r2 = values(2 * p, 100);
  // Six doubles, 48 bytes, so the second record starts at position 48 and the file ends at 96.
  const int64_t bytes = 2 * p * 8;
  EXPECT_EQ(word<Write>(f, 17)(f, r1.data(), bytes, 0, 0, control), 0u);
  int64_t second = -1;
  EXPECT_EQ(word<Tell>(f, 19)(f, &second, control), 0u);
  EXPECT_EQ(second, bytes);
  EXPECT_EQ(word<Write>(f, 17)(f, r2.data(), bytes, 0, 0, control), 0u);

  EXPECT_EQ(word<Seek>(f, 20)(f, &second, 1, 0), 0u);  // flag 1: the start, the position unused
  std::vector<double> back(2 * p);
  void* buf = back.data();
  int64_t want = bytes;
  uint32_t got = 0;
  EXPECT_EQ(word<Read>(f, 16)(f, &buf, &want, &got, 0, control), 0u);
  EXPECT_EQ(got, static_cast<uint32_t>(bytes));
  EXPECT_EQ(back, r1);
  EXPECT_EQ(word<Read>(f, 16)(f, &buf, &want, &got, 0, control), 0u);
  EXPECT_EQ(back, r2);
  // A value no read here returns, so the 0 below shows that the call stores the count at end of
  // file too.
  got = 77;
  EXPECT_EQ(word<Read>(f, 16)(f, &buf, &want, &got, 0, control), ombhost::kZvEndOfFile);
  EXPECT_EQ(got, 0u);
  // Back to a noted position, rewrite in place, read again.
  EXPECT_EQ(word<Seek>(f, 20)(f, &second, 0, 0), 0u);
  std::vector<double> r3 = values(2 * p, -7);
  EXPECT_EQ(word<Write>(f, 17)(f, r3.data(), bytes, 0, 0, control), 0u);
  // The write moved the position past the record, so it has to be set back before the record can
  // be read.
  EXPECT_EQ(word<Seek>(f, 20)(f, &second, 0, 0), 0u);
  EXPECT_EQ(word<Read>(f, 16)(f, &buf, &want, &got, 0, control), 0u);
  EXPECT_EQ(back, r3);
  // A short tail: what there is, and the end-of-file status.
  int64_t mid = bytes + 8;
  EXPECT_EQ(word<Seek>(f, 20)(f, &mid, 0, 0), 0u);
  EXPECT_EQ(word<Read>(f, 16)(f, &buf, &want, &got, 0, control), ombhost::kZvEndOfFile);
  EXPECT_EQ(got, static_cast<uint32_t>(bytes - 8));
  // The file is closed before either service is released, and the name service goes last because
  // its release deletes the file.
  EXPECT_EQ(word<Close>(f, 2)(f), 0u);
  omb::zvrelease(files);
  omb::zvrelease(names);
}

// A plain name is made in the working directory; a symbolic link there is
// not followed.
TEST(FileService, PlainNamesInTheWorkingDirectory) {
  omb::ZvSibling* files = load("zvjirt");
  const std::string plain = "ombhost_files_test.txt";
  const std::string link = "ombhost_files_test.lnk";
  // Leftovers of an interrupted run are removed first; symlink fails when its name already exists.
  unlink(plain.c_str());
  unlink(link.c_str());
  std::u16string wide = ombhost::hostutf16(plain);
  uint32_t status = omb::kZvNotBuilt;
  const uint64_t control[4] = {};
  // A length of 0 with a terminated name still opens that name, and null attributes are accepted.
  void* f = word<Open>(files, 10)(files, wide.c_str(), 0, nullptr, 0, 0, u"UTILITY", &status, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(word<Write>(f, 17)(f, "1.5\n", 4, 0, 0, control), 0u);
  EXPECT_EQ(word<Close>(f, 2)(f), 0u);
  struct stat st{};
  ASSERT_EQ(stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(symlink(plain.c_str(), link.c_str()), 0);
  std::u16string wlink = ombhost::hostutf16(link);
  // Reset to 0 so that the non-zero status must come from the refused open.
  status = 0;
  EXPECT_EQ(word<Open>(files, 10)(files, wlink.c_str(), 0, nullptr, 0, 0, u"UTILITY", &status, 0), nullptr);
  EXPECT_NE(status, 0u);
  ASSERT_EQ(stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);  // not truncated through the link
  unlink(link.c_str());
  unlink(plain.c_str());
  omb::zvrelease(files);
}

TEST(FileService, RefusedOpensReturnNullWithStatus) {
  ScratchTemp scratch;
  omb::ZvSibling* names = load("zvhamo");
  omb::ZvSibling* files = load("zvjirt");
  uint32_t s = 1;
  std::string issued = ombhost::hostutf8(tempname(names, &s));
  ASSERT_EQ(s, 0u);
  // A file next to the issued one that the service did not hand out.
  std::string sibling = issued.substr(0, issued.rfind('/')) + "/other";
  struct Case {
    const char* what;
    std::u16string name;
    const char16_t* fileref;
  };
  // The first two cases use a name that the service did issue, so only the file reference can be
  // the reason for the refusal. The embedded terminator is built with an explicit length of 3,
  // since the string would otherwise end after the a.
  const Case cases[] = {
      {"other file reference", ombhost::hostutf16(issued), u"WORK"},
      {"no file reference", ombhost::hostutf16(issued), nullptr},
      {"directory part", u"sub/file.txt", u"UTILITY"},
      {"absolute path not handed out", ombhost::hostutf16(sibling), u"UTILITY"},
      {"parent", u"..", u"UTILITY"},
      {"empty", u"", u"UTILITY"},
      {"embedded terminator", std::u16string(u"a\0b", 3), u"UTILITY"},
      {"control character", u"a\nb", u"UTILITY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both starting values are tried so that a refusal has to store a non-zero status even over a
    // 0 the caller left there.
    for (uint32_t start : {0u, omb::kZvNotBuilt}) {
      uint32_t status = start;
      void* f = word<Open>(files, 10)(files, c.name.data(), static_cast<int64_t>(c.name.size()), nullptr, 0, 0,
                                      c.fileref, &status, 0);
      EXPECT_EQ(f, nullptr);
      EXPECT_NE(status, 0u);
    }
  }
  // A refused open must not have created the file on its way to the error.
  EXPECT_FALSE(exists(sibling));
  omb::zvrelease(files);
  omb::zvrelease(names);
}

}  // namespace
