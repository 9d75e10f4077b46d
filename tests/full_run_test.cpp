// A run of every data type through the driver with "-xdump": the table, the
// event-ID file, the image files and an XML description that a real XML
// parser accepts and that holds the headers captured from the last data.
#include <gtest/gtest.h>

#include <string>

#include "plugin_harness.h"
#include "test_support.h"

namespace {

// Event 2 carries the failures: the second SPEC member and the EqData of EQ cannot be read. GONE
// is listed but has no data in either event. A member line gives start, increment, ndata, groups
// and group increment before its values, so the second member of event 1 has ndata 9 and group
// increment 9.
const char* const all_types_run =
    "channel MARK\nchannel VAL 1\nchannel SPEC\nchannel CAM\nchannel EQ\nchannel GONE\n"
    "event 1 time 1600000000:1000\n"
    "chan MARK 1 pulse 1\nchan VAL:1 2 pulse 1\nsingle 1.5\n"
    "chan SPEC 3 pulse 1\nmember 0.5 0.25 2 1 0 1 2\nmember 9 9 9 9 9 1 2 3 4 5 6 7 8 9\n"
    "chan CAM 4 pulse 1\nframe 1 4\ngeometry 0 1 2 0 1 2\npixels 1 2 3 4\nheader frame=7 event=1\n"
    "chan EQ 5 pulse 1\nchan GONE 0\n"
    "event 2 time 1600000001:2000\n"
    "chan MARK 1 pulse 2\nchan VAL:1 2 pulse 2\nnv A 1\n"
    "chan SPEC 3 pulse 2\nmember 1.5 0.75 3 1 0 4 5 6\nmember-fails\n"
    "chan CAM 4 pulse 2\nframe 1 4\ngeometry 0 1 2 0 1 2\nfill 9\nheader frame=8 event=2\n"
    "chan EQ 5 pulse 2 \neqdata-fails\nchan GONE 0\n";

TEST(FullRun, EveryDataTypeThroughTheDriverWithXmlDescription) {
  test_support::temp_dir dir;
  test_support::write_file(dir.file("run.txt"), all_types_run);
  // The shell makes frames before the driver starts, so that -imdump has a directory to write to.
  const auto r = test_support::run_process({"/bin/sh", "-c",
                                            "cd '" + dir.path() +
                                                "' && mkdir frames && '" KVO3_DRIVER_PATH
                                                "' run.txt -- -hdf5 -xdump d.xml -evstat -imdump frames"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("!!!Failed to extract data of type EqData!!!\n"), std::string::npos);

  const std::string table = test_support::read_file(dir.file("user_out.txt"));
  EXPECT_EQ(table.substr(0, table.find('\n') + 1), "EventId,Time,TimeISO,MARK,VAL:1,SPEC,CAM,EQ,GONE\n");
  // Searching from size() - 2 passes over the table's final newline; from the very end, the row
  // found would be empty.
  const std::string second_row = table.substr(table.rfind('\n', table.size() - 2) + 1);
  // Skips three commas, those after EventId, Time and TimeISO, so the comparison starts at the
  // MARK cell.
  const std::string cells = second_row.substr(second_row.find(',', second_row.find(',', second_row.find(',') + 1) + 1) +
                                              1);
  // The failed member shows as an empty [] after the good one, the failed EqData as an empty cell
  // and the absent GONE as [].
  EXPECT_EQ(cells, "1\t,[[A:1.00e+00]],[[4e+00 5e+00 6e+00][],],[[9 9 9 9]],,[]\n");
  EXPECT_EQ(test_support::read_file(dir.file("user_evids.txt")),
            "Chan:MARK\t1,2\nChan:VAL\t1,2\nChan:SPEC\t1,2\nChan:CAM\t1,2\nChan:EQ\t1,2\nChan:GONE\t\n");

  const auto lint = test_support::run_process({"xmllint", "--noout", dir.file("d.xml")});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  // The last spectrum of each member with data, and the last good frame.
  const auto q = [&](const std::string& xpath) {
    std::string out = test_support::run_process({"xmllint", "--xpath", xpath, dir.file("d.xml")}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  EXPECT_EQ(q("string(//entry[@name='SPEC']/spectrum[@index='0']/@ndata)"), "3");
  EXPECT_EQ(q("string(//entry[@name='SPEC']/spectrum[@index='0']/@start)"), "1.5");
  EXPECT_EQ(q("string(//entry[@name='SPEC']/spectrum[@index='0']/@inc)"), "0.75");
  // Member 1 failed in event 2, so its header is still that of event 1, while member 0 has moved
  // on to event 2.
  EXPECT_EQ(q("string(//entry[@name='SPEC']/spectrum[@index='1']/@ndata)"), "9");
  EXPECT_EQ(q("string(//entry[@name='SPEC']/spectrum[@index='1']/@group_inc)"), "9");
  EXPECT_EQ(q("string(//entry[@name='CAM']/frame[@index='0']/@frame)"), "8");
  EXPECT_EQ(q("string(//entry[@name='CAM']/frame[@index='0']/@width)"), "2");
  // The two entries are those of SPEC and CAM; the other four channels have none.
  EXPECT_EQ(q("count(//entry)"), "2");
  EXPECT_EQ(q("count(//channel)"), "6");
}

}  // namespace
