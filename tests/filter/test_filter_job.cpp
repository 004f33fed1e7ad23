// End-to-end runs of the built filter on raster files written with libcupsimage.
#include <gtest/gtest.h>

#include <zlib.h>

#include "filter_harness.h"

using namespace filtertest;

namespace {

const std::string kLabelPpd = std::string(FILTER_TEST_DATA) + "/label.ppd";

// Setup lines of label.ppd's defaults for a page of the given SIZE text.
std::string defaultSetup(const std::string& size)
{
    return "SIZE " + size + "\r\n" + "GAP 3.0 mm, 0.0 mm\r\n" + "REFERENCE 0,0\r\n" + "DIRECTION 0,0\r\n" +
           "SPEED 4\r\n" + "DENSITY 8\r\n" + "SET RIBBON OFF\r\n" + "OFFSET 0.0 mm\r\n" +
           "SET TEAR ON\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n";
}

std::string rawBitmap(int widthBytes, int height, const std::string& data, int copies = 1)
{
    return "BITMAP 0,0," + std::to_string(widthBytes) + "," + std::to_string(height) + ",0," + data + "\r\n" +
           "PRINT 1," + std::to_string(copies) + "\r\n";
}

class FilterJob : public ::testing::Test {
protected:
    Sandbox box;
    std::string raster = box.path("job.ras");
};

TEST_F(FilterJob, TinyBlackPageGivesExactJob)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, jobPreamble() + defaultSetup("1.3 mm, 0.3 mm") + "CLS\r\n" +
                         rawBitmap(2, 2, std::string(4, '\xFF')));
}

} // namespace
