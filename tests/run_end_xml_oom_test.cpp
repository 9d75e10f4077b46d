// The end hook when the selection cannot be stored: operator new is replaced
// in this executable (the plug-in's vectors use it too) and made to fail
// while the end hook runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "kvo3_daq_user.h"
#include "plugin_harness.h"
#include "standin_host.h"

namespace {
// Switch read by the replaced allocation functions. It stays off while the test library, the run
// parser and the start hook allocate, and is on only around the end hook.
bool fail_new = false;

void* allocate(std::size_t n) {
  if (fail_new) return nullptr;
  // malloc(0) may return null, which the callers would take for a failure, so a request for
  // nothing asks for one byte.
  return std::malloc(n != 0 ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
// Memory from the replaced new comes from malloc, so each form of delete has to be replaced too
// and hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(RunEndXmlOutOfMemory, ReportedAndNoDescriptionWritten) {
  harness::work_dir dir;
  auto model = harness::parse_run("channel A\nchannel B\n");
  // The reader is built here and the hooks are called one by one, because the failure must start
  // after the start hook has succeeded.
  standin::reader_2010 reader(model);
  const harness::start_words w = harness::plugin_words({"-xdump", "-nodump"});
  int init = -9;
  harness::capture([&] { init = kvo3_user_init_2010(w.argc, w.argv, &reader); });
  ASSERT_EQ(init, 0);
  int end = -9;
  bool threw = false;
  const auto c = harness::capture([&] {
    fail_new = true;
    try {
      end = kvo3_user_end_2010(&reader);
    } catch (...) {
      threw = true;
    }
    // Reached after a normal return and after a caught exception alike. Were the switch left on,
    // collecting the captured output and the checks below would fail to allocate.
    fail_new = false;
  });
  EXPECT_FALSE(threw);
  EXPECT_EQ(end, 0);
  // The descriptor list was fetched once, so the failure lies in storing the selection and not in
  // an earlier exit.
  EXPECT_EQ(reader.state.descr_list_calls, 1);
  const std::string tail = "   Bad chans: 0\nkvo3_user_end(): no memory for the XML description !!!\n";
  ASSERT_GE(c.out.size(), tail.size()) << c.out;
  EXPECT_EQ(c.out.substr(c.out.size() - tail.size()), tail);
  EXPECT_FALSE(dir.exists("user_descr.xml"));
}

}  // namespace
