// The stand-in host's XML description writer (dump_chan_desr): names of any
// bytes, the document's layout, floats and failures.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "standin_objects.h"
#include "test_support.h"
#include "xml_description.h"

using namespace standin;
using test_support::file_exists;
using test_support::read_file;
using test_support::run_process;
using test_support::temp_dir;

namespace {

// The C library's own "%.9g" text of a float.
std::string g9(float v) {
  // Nine significant digits identify any float, and the longest result, such as -1.23456789e-38,
  // takes 15 characters and the terminator.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

// The empty stderr check also catches warnings that leave the exit code at 0.
void expect_valid_xml(const std::string& path) {
  const auto r = run_process({"xmllint", "--noout", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// For expressions that yield a string or a number. Failed expectations here don't stop the caller,
// so the function has to return something even when xmllint printed nothing.
std::string xpath(const std::string& path, const std::string& expr) {
  const auto r = run_process({"xmllint", "--xpath", expr, path});
  EXPECT_EQ(r.exit_code, 0) << expr << ": " << r.err;
  // xmllint ends the value with a line feed of its own.
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n') << r.out;
  // Without the guard, size() - 1 would wrap around on empty output.
  return r.out.substr(0, r.out.empty() ? 0 : r.out.size() - 1);
}

std::string hex(std::string_view bytes) {
  std::string h;
  char b[3];
  // The unsigned type matters: a negative char for byte c3 would widen to ffffffc3 and be cut to
  // "ff" by the three-byte buffer.
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// Every name is written twice, as a channel and as a parameter entry, and must read back the same
// from both.
TEST(XmlDescription, AnyNameRoundTripsOrIsMarkedAsReplaced) {
  struct row {
    std::string bytes;
    std::string parsed;  // attribute value as an XML parser reads it back
    // True if the name survives unchanged; the channel then carries no name-hex attribute.
    bool exact;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // One U+FFFD stands for each rejected byte, not for each bad sequence: a lone FF gives one, the
  // surrogate ED A0 80 three, the overlong C0 AF two. EF BF BF is well-formed UTF-8, but XML
  // forbids U+FFFF, so it is replaced as well, while 7F is legal and stays. Tab, line feed and
  // carriage return survive only when escaped, since a parser turns literal ones in an attribute
  // into spaces.
  const std::vector<row> rows = {
      {"PLAIN.NAME/1", "PLAIN.NAME/1", true},
      {"a<b>&c\"d'e", "a<b>&c\"d'e", true},
      {"tab\there\nline\rcr", "tab\there\nline\rcr", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {std::string("c\x01t\x1f\x7f", 5), "c" + fffd + "t" + fffd + "\x7f", false},
      {"bad\xFF\xC3(\xE2\x82", "bad" + fffd + fffd + "(" + fffd + fffd, false},
      {"sur\xED\xA0\x80 over\xC0\xAF", "sur" + fffd + fffd + fffd + " over" + fffd + fffd, false},
      {"nonchar\xEF\xBF\xBF", "nonchar" + fffd + fffd + fffd, false},
  };
  // Sized once, with one element more for the unterminated name: descr holds pointers into this
  // vector, which growth would invalidate.
  std::vector<chan_descr_2010> storage(rows.size() + 1);
  std::vector<chan_descr_2010*> descr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Zeroing first supplies the terminator that the memcpy below leaves out.
    std::memset(&storage[i], 0, sizeof storage[i]);
    std::memcpy(storage[i].daq_name, rows[i].bytes.data(), rows[i].bytes.size());
    descr.push_back(&storage[i]);
  }
  // A daq_name that fills all 256 bytes without a terminator.
  chan_descr_2010& full = storage.back();
  std::memset(full.daq_name, 'n', sizeof full.daq_name);
  descr.push_back(&full);
  // Also sized up front, because dims keeps data() pointers, and short strings store their
  // characters inside the string object itself.
  std::vector<std::string> dim_names(rows.size());
  std::vector<dim_params> dims(rows.size());
  std::vector<dim_params*> dim_list;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    dim_names[i] = rows[i].bytes;
    // A num of 0 and two null arrays: an entry that has a name and no records.
    dims[i] = {dim_names[i].data(), 0, nullptr, nullptr};
    dim_list.push_back(&dims[i]);
  }

  temp_dir dir;
  std::string path = dir.file("d.xml");
  ASSERT_EQ(dump_chan_desr(&descr, path.data(), DUMP_XML_FILE, 0, -1, nullptr, &dim_list), 0);
  expect_valid_xml(path);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // XPath positions start at 1, while the rows start at 0.
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(xpath(path, "string(/channel-description/channels/channel[" + n + "]/@name)"), rows[i].parsed);
    EXPECT_EQ(xpath(path, "string(/channel-description/parameters/entry[" + n + "]/@name)"), rows[i].parsed);
    EXPECT_EQ(xpath(path, "count(/channel-description/channels/channel[" + n + "]/@name-hex)"),
              rows[i].exact ? "0" : "1");
    if (!rows[i].exact) {
      // The hex text holds the original bytes, so a name stays recoverable after replacement.
      EXPECT_EQ(xpath(path, "string(/channel-description/channels/channel[" + n + "]/@name-hex)"), hex(rows[i].bytes));
    }
  }
  // Exactly 256 characters: the writer must stop at the end of the array when it finds no
  // terminator.
  EXPECT_EQ(xpath(path, "string(/channel-description/channels/channel[" + std::to_string(rows.size() + 1) + "]/@name)"),
            std::string(256, 'n'));
}

TEST(XmlDescription, DocumentLayoutWithHeadersAndFloats) {
  chan_descr_2010 a{}, b{};
  std::strcpy(a.daq_name, "SPEC");
  std::strcpy(b.daq_name, "CAM");
  // The null element is skipped but still uses up its index, so CAM is written with index 2.
  std::vector<chan_descr_2010*> descr = {&a, nullptr, &b};

  // The second header puts NaN and both infinities through the writer, which must spell them nan,
  // inf and -inf.
  kvo3_spect_header_2010 spect[2] = {{0.1f, -2.5e-7f, 100, 3, 1e30f}, {NAN, INFINITY, -1, 0, -INFINITY}};
  // Value-initialised, so the fields not set below appear as 0 in the expected text.
  kvo3_image_ext_frame_head frame{};
  frame.width = 640;
  frame.height = 480;
  frame.bpp = 2;
  // Above INT_MAX: printed as a signed int it would come out as -294967296.
  frame.frame = 4000000000u;
  frame.event = 7;
  frame.scale_x = 1.0f / 3.0f;
  // A subnormal value, which must not be written as 0.
  frame.fspare4 = FLT_MIN / 4;
  frame.length = -1;
  char spec_name[] = "SPEC", cam_name[] = "CAM", empty_name[] = "E";
  dim_params d_spec = {spec_name, 2, spect, nullptr};
  dim_params d_cam = {cam_name, 1, nullptr, &frame};
  // Both arrays are non-null here, so it is the negative num alone that suppresses the records;
  // the entry and its num are still written.
  dim_params d_neg = {empty_name, -3, spect, &frame};  // no records for num < 0
  std::vector<dim_params*> dims = {&d_spec, &d_cam, nullptr, &d_neg};

  temp_dir dir;
  std::string path = dir.file("layout.xml");
  ASSERT_EQ(dump_chan_desr(&descr, path.data(), DUMP_XML_FILE, 0, -1, nullptr, &dims), 0);
  expect_valid_xml(path);

  auto f = g9;
  // Comparing the whole text pins down indentation and attribute order too. Finite fractions go
  // through g9, since 0.1f, for example, prints as 0.100000001.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<channel-description>\n"
      "  <channels>\n"
      "    <channel index=\"0\" name=\"SPEC\"/>\n"
      "    <channel index=\"2\" name=\"CAM\"/>\n"
      "  </channels>\n"
      "  <parameters>\n"
      "    <entry index=\"0\" name=\"SPEC\" num=\"2\">\n"
      "      <spectrum index=\"0\" start=\"" +
      f(0.1f) + "\" inc=\"" + f(-2.5e-7f) + "\" ndata=\"100\" groups=\"3\" group_inc=\"" + f(1e30f) +
      "\"/>\n"
      "      <spectrum index=\"1\" start=\"nan\" inc=\"inf\" ndata=\"-1\" groups=\"0\" "
      "group_inc=\"-inf\"/>\n"
      "    </entry>\n"
      "    <entry index=\"1\" name=\"CAM\" num=\"1\">\n"
      "      <frame index=\"0\" width=\"640\" height=\"480\" aoi_width=\"0\" aoi_height=\"0\" "
      "x_start=\"0\" y_start=\"0\" bpp=\"2\" ebitpp=\"0\" hbin=\"0\" vbin=\"0\" "
      "source_format=\"0\" image_format=\"0\" frame=\"4000000000\" event=\"7\" scale_x=\"" +
      f(1.0f / 3.0f) + "\" scale_y=\"0\" image_rotation=\"0\" fspare2=\"0\" fspare3=\"0\" fspare4=\"" + f(FLT_MIN / 4) +
      "\" image_flags=\"0\" ispare2=\"0\" ispare3=\"0\" ispare4=\"0\" length=\"-1\"/>\n"
      "    </entry>\n"
      "    <entry index=\"3\" name=\"E\" num=\"-3\">\n"
      "    </entry>\n"
      "  </parameters>\n"
      "</channel-description>\n";
  EXPECT_EQ(read_file(path), expected);
}

// An image capture made one frame header; a later spectrum of three members
// raised num to 3. Only the frame array's first header is read.
TEST(XmlDescription, OneFrameHeaderWhateverNum) {
  // Heap blocks of exact size: a read of a second frame header would leave its block, which a
  // memory checker can report.
  auto* spect = static_cast<kvo3_spect_header_2010*>(std::calloc(3, sizeof(kvo3_spect_header_2010)));
  auto* frame = static_cast<kvo3_image_ext_frame_head*>(std::calloc(1, sizeof(kvo3_image_ext_frame_head)));
  ASSERT_TRUE(spect && frame);
  // Distinct values 10, 11 and 12, so the query for the third spectrum proves that the records are
  // not repeats of the first.
  for (int k = 0; k < 3; ++k) spect[k].ndata = 10 + k;
  frame->width = 33;
  char name[] = "MIXED";
  dim_params d = {name, 3, spect, frame};
  std::vector<dim_params*> dims = {&d};
  temp_dir dir;
  std::string path = dir.file("mixed.xml");
  ASSERT_EQ(dump_chan_desr(nullptr, path.data(), DUMP_XML_FILE, 0, -1, nullptr, &dims), 0);
  expect_valid_xml(path);
  EXPECT_EQ(xpath(path, "count(//entry/spectrum)"), "3");
  EXPECT_EQ(xpath(path, "string(//entry/spectrum[3]/@ndata)"), "12");
  EXPECT_EQ(xpath(path, "count(//entry/frame)"), "1");
  EXPECT_EQ(xpath(path, "string(//entry/frame/@width)"), "33");
  std::free(spect);
  std::free(frame);
}

TEST(XmlDescription, FloatsRoundTrip) {
  // Edge values: negative zero, both ends of the range, the smallest subnormal, and 16777217,
  // which no float can hold and which is stored as 16777216.
  const float values[] = {0.1f, -0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 16777217.0f, 3.14159274f, 1e-10f};
  for (float v : values) {
    const std::string text = xml_float_text(v);
    EXPECT_EQ(text, g9(v));
    const float back = std::strtof(text.c_str(), nullptr);
    // Compared as bytes because -0.0 == 0.0 is true, so a lost sign would slip through.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
  // NaN is written without its sign, while infinity keeps it.
  EXPECT_EQ(xml_float_text(-NAN), "nan");
  EXPECT_EQ(xml_float_text(-INFINITY), "-inf");
}

TEST(XmlDescription, EmptyAndNullListsGiveAValidDocument) {
  temp_dir dir;
  std::string path = dir.file("empty.xml");
  ASSERT_EQ(dump_chan_desr(nullptr, path.data(), DUMP_XML_FILE, 0, -1, nullptr, nullptr), 0);
  expect_valid_xml(path);
  // A sum of 0 shows in one query that neither list produced an element.
  EXPECT_EQ(xpath(path, "count(//channel) + count(//entry)"), "0");
}

TEST(XmlDescription, FailuresReturnTheirCodes) {
  temp_dir dir;
  std::vector<chan_descr_2010*> none;
  std::string missing_dir = dir.file("no/such/dir.xml");
  std::string as_dir = dir.path();
  // This device opens normally and then fails writes with ENOSPC, which separates the write error
  // from the open errors above.
  std::string full = "/dev/full";
  std::string fine = dir.file("mode.xml");
  EXPECT_EQ(dump_chan_desr(&none, nullptr, DUMP_XML_FILE, 0, -1, nullptr, nullptr), dump_error_no_path);
  EXPECT_EQ(dump_chan_desr(&none, missing_dir.data(), DUMP_XML_FILE, 0, -1, nullptr, nullptr), dump_error_open);
  EXPECT_EQ(dump_chan_desr(&none, as_dir.data(), DUMP_XML_FILE, 0, -1, nullptr, nullptr), dump_error_open);
  EXPECT_EQ(dump_chan_desr(&none, full.data(), DUMP_XML_FILE, 0, -1, nullptr, nullptr), dump_error_write);
  // The path itself is usable, so the mode alone causes the failure, and it must be rejected
  // before the file is created.
  for (int mode : {0, 1, 3, 7}) {
    EXPECT_EQ(dump_chan_desr(&none, fine.data(), mode, 0, -1, nullptr, nullptr), dump_error_mode);
    EXPECT_FALSE(file_exists(fine));
  }
}

}  // namespace
