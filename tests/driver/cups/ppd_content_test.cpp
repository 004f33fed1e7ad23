// What the filter and the program need from the two PPD files, read through libcups as CUPS
// and the filter read them.
// libcups marks its PPD interface deprecated; CUPS and the filter still read PPDs through it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/ppd.h>
#include <cups/raster.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

struct Model {
    const char* file;
    const char* name;
    int dpi;
};

const Model kModels[] = {{"LV-730QF.ppd", "LV-730QF", 203}, {"LV-850MK.ppd", "LV-850MK", 300}};

std::string ppdPath(const Model& m) { return std::string(PPD_DIR) + "/" + m.file; }

class PpdOfModel : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override {
        m_ppd = ppdOpenFile(ppdPath(GetParam()).c_str());
        ASSERT_NE(nullptr, m_ppd) << ppdErrorString(ppdLastError(&m_line)) << " at line " << m_line;
        ppdMarkDefaults(m_ppd);
    }
    void TearDown() override {
        if (m_ppd) ppdClose(m_ppd);
    }
    std::string defaultOf(const char* option) const {
        ppd_option_t* o = ppdFindOption(m_ppd, option);
        return o ? o->defchoice : "<missing>";
    }
    std::vector<std::string> choicesOf(const char* option) const {
        std::vector<std::string> out;
        if (ppd_option_t* o = ppdFindOption(m_ppd, option))
            for (int i = 0; i < o->num_choices; ++i) out.emplace_back(o->choices[i].choice);
        return out;
    }
    ppd_file_t* m_ppd = nullptr;
    int m_line = 0;
};

TEST_P(PpdOfModel, NamesBeginWithTheModel) {
    const std::string model = GetParam().name;
    ASSERT_NE(nullptr, m_ppd->modelname);
    ASSERT_NE(nullptr, m_ppd->nickname);
    // The program lists a queue as ours when its make-and-model (the NickName) begins with the model.
    EXPECT_EQ(0u, std::string(m_ppd->nickname).rfind(model, 0)) << m_ppd->nickname;
    EXPECT_EQ(0u, std::string(m_ppd->modelname).rfind(model, 0)) << m_ppd->modelname;
}

TEST_P(PpdOfModel, RunsOurFilterOnRaster) {
    ASSERT_EQ(1, m_ppd->num_filters);
    EXPECT_STREQ("application/vnd.cups-raster 0 rastertomoreltspl2", m_ppd->filters[0]);
    EXPECT_FALSE(m_ppd->color_device);
}

// The raster CUPS renders for the defaults: 8 bits of ink per dot at the head's resolution,
// 4 x 6 in labels of full width.
TEST_P(PpdOfModel, DefaultsGiveEightBitInkRasterAtTheHeadResolution) {
    cups_page_header2_t h;
    ASSERT_EQ(0, cupsRasterInterpretPPD(&h, m_ppd, 0, nullptr, nullptr)) << cupsRasterErrorString();
    const unsigned dpi = static_cast<unsigned>(GetParam().dpi);
    EXPECT_EQ(8u, h.cupsBitsPerColor);
    EXPECT_EQ(8u, h.cupsBitsPerPixel);
    EXPECT_EQ(CUPS_CSPACE_K, h.cupsColorSpace);
    EXPECT_EQ(CUPS_ORDER_CHUNKED, h.cupsColorOrder);
    EXPECT_EQ(dpi, h.HWResolution[0]);
    EXPECT_EQ(dpi, h.HWResolution[1]);
    EXPECT_EQ(288u, h.PageSize[0]);
    EXPECT_EQ(432u, h.PageSize[1]);
    EXPECT_EQ(4 * dpi, h.cupsWidth);
    EXPECT_EQ(6 * dpi, h.cupsHeight);
    EXPECT_EQ(h.cupsWidth, h.cupsBytesPerLine);
}

// Common label sizes, each with its paper dimension and a full imageable area (labels print
// edge to edge); the filter takes its paper size from ppdPageSize.
TEST_P(PpdOfModel, OffersCommonLabelSizes) {
    struct Size {
        const char* name;
        double width, length;
    } sizes[] = {
        {"w288h432", 288, 432},            // 4 x 6 in
        {"100x150mm", 283.46, 425.2},
        {"w144h72", 144, 72},              // 2 x 1 in
        {"50x30mm", 141.73, 85.04},
        {"40x30mm", 113.39, 85.04},
    };
    for (const auto& s : sizes) {
        ppd_size_t* size = ppdPageSize(m_ppd, s.name);
        ASSERT_NE(nullptr, size) << s.name;
        EXPECT_NEAR(s.width, size->width, 0.01) << s.name;
        EXPECT_NEAR(s.length, size->length, 0.01) << s.name;
        EXPECT_FLOAT_EQ(0, size->left) << s.name;
        EXPECT_FLOAT_EQ(0, size->bottom) << s.name;
        EXPECT_FLOAT_EQ(size->width, size->right) << s.name;
        EXPECT_FLOAT_EQ(size->length, size->top) << s.name;
        EXPECT_NE(nullptr, ppdFindChoice(ppdFindOption(m_ppd, "PageRegion"), s.name)) << s.name;
    }
    EXPECT_EQ("w288h432", defaultOf("PageSize"));
    // Other sizes through the custom size.
    ppd_size_t* custom = ppdPageSize(m_ppd, "Custom.144x216");
    ASSERT_NE(nullptr, custom);
    EXPECT_FLOAT_EQ(144, custom->width);
    EXPECT_FLOAT_EQ(216, custom->length);
}

// Every option the filter reads exists and its default is one of its choices, so that no
// setting silently falls back to the filter's own default; and the defaults agree.
TEST_P(PpdOfModel, OffersEveryOptionTheFilterReads) {
    for (const char* option :
         {"PageSize", "Resolution", "MediaMethod", "PaperType", "GapsHeight", "PostAction",
          "Occurrence", "Origin", "HalftoneType", "MirrorImage", "NegativeImage", "ZIP",
          "PrintSpeed", "Darkness", "Brightness", "PageOffsetX", "PageOffsetY", "ForceRotation",
          "RecordPrinterCommands"}) {
        ppd_option_t* o = ppdFindOption(m_ppd, option);
        ASSERT_NE(nullptr, o) << option;
        EXPECT_NE(nullptr, ppdFindChoice(o, o->defchoice)) << option << " default " << o->defchoice;
    }
    // The dots per millimetre of the offsets come from the resolution's leading number.
    EXPECT_EQ(std::to_string(GetParam().dpi) + "dpi", defaultOf("Resolution"));
    EXPECT_EQ("None", defaultOf("PageOffsetX"));
    EXPECT_EQ("None", defaultOf("PageOffsetY"));
    EXPECT_EQ(0, ppdConflicts(m_ppd));
}

TEST_P(PpdOfModel, ChoicesAreInTheFormsTheFilterInterprets) {
    // Exactly the ten halftone names, in the filter's table order.
    EXPECT_EQ((std::vector<std::string>{"None", "FloydSteinberg", "Ordered", "Burkes", "Stucki",
                                        "JarvisJudiceNinke", "Sierra", "StevensonArce", "Tattoo",
                                        "Tattoo_X8"}),
              choicesOf("HalftoneType"));
    EXPECT_EQ((std::vector<std::string>{"LabelGaps", "LabelMark", "Continue"}), choicesOf("PaperType"));
    EXPECT_EQ((std::vector<std::string>{"DirectThermal", "ThermalTransfer"}), choicesOf("MediaMethod"));
    EXPECT_EQ((std::vector<std::string>{"None", "TearOff", "PeelOff", "Cut"}), choicesOf("PostAction"));
    EXPECT_EQ((std::vector<std::string>{"Normal", "Rotation180"}), choicesOf("Origin"));
    for (const char* flag : {"MirrorImage", "NegativeImage", "ZIP"})
        EXPECT_EQ((std::vector<std::string>{"False", "True"}), choicesOf(flag)) << flag;

    // Numbers the filter reads as decimal integers, within the ranges it accepts.
    struct Range {
        const char* option;
        long low, high;
    } ranges[] = {{"Darkness", 0, 30}, {"Brightness", -100, 100}, {"GapsHeight", 0, 100},
                  {"RecordPrinterCommands", 0, 1}, {"ForceRotation", 0, 1}};
    for (const auto& r : ranges) {
        const auto choices = choicesOf(r.option);
        ASSERT_FALSE(choices.empty()) << r.option;
        for (const auto& c : choices) {
            char* end = nullptr;
            const long v = std::strtol(c.c_str(), &end, 10);
            EXPECT_TRUE(end && *end == '\0') << r.option << " " << c;
            EXPECT_GE(v, r.low) << r.option << " " << c;
            EXPECT_LE(v, r.high) << r.option << " " << c;
        }
    }
    // Speeds: a positive number, or "Normal" for the printer's own setting.
    for (const auto& c : choicesOf("PrintSpeed"))
        EXPECT_TRUE(c == "Normal" || std::atof(c.c_str()) > 0) << c;

    // The settings record keeps at most 40 characters of a choice.
    for (int i = 0; i < m_ppd->num_groups; ++i)
        for (int j = 0; j < m_ppd->groups[i].num_options; ++j) {
            const ppd_option_t& o = m_ppd->groups[i].options[j];
            for (int k = 0; k < o.num_choices; ++k)
                EXPECT_LE(std::string(o.choices[k].choice).size(), 40u) << o.keyword;
        }
}

// Offsets: "None" by default, any millimetre value through the custom choice that the
// filter reads as "Custom.<mm>".
TEST_P(PpdOfModel, OffsetsTakeCustomMillimetres) {
    for (const char* option : {"PageOffsetX", "PageOffsetY"}) {
        ppd_coption_t* custom = ppdFindCustomOption(m_ppd, option);
        ASSERT_NE(nullptr, custom) << option;
        ppd_cparam_t* param = ppdFirstCustomParam(custom);
        ASSERT_NE(nullptr, param) << option;
        EXPECT_EQ(PPD_CUSTOM_REAL, param->type) << option;
        EXPECT_LE(param->minimum.custom_real, -10) << option;
        EXPECT_GE(param->maximum.custom_real, 10) << option;
    }
    cups_option_t* options = nullptr;
    const int n = cupsParseOptions("PageOffsetX=Custom.2.5 PageOffsetY=Custom.-1", 0, &options);
    cupsMarkOptions(m_ppd, n, options);
    cupsFreeOptions(n, options);
    EXPECT_EQ(0, ppdConflicts(m_ppd));
    ppd_choice_t* marked = ppdFindMarkedChoice(m_ppd, "PageOffsetX");
    ASSERT_NE(nullptr, marked);
    EXPECT_STREQ("Custom", marked->choice);
    ppd_cparam_t* x = ppdFirstCustomParam(ppdFindCustomOption(m_ppd, "PageOffsetX"));
    EXPECT_FLOAT_EQ(2.5f, x->current.custom_real);
}

TEST_P(PpdOfModel, NamesTheRecordFile) {
    ppd_attr_t* attr = ppdFindAttr(m_ppd, "morelFilterOutputFile", nullptr);
    ASSERT_NE(nullptr, attr);
    ASSERT_NE(nullptr, attr->value);
    const std::string value = attr->value;
    // An absolute path in CUPS's own temporary folder, named after the model; the filter
    // adds the time and ".bin".
    EXPECT_EQ(std::string("/var/spool/cups/tmp/") + GetParam().name, value);
}

INSTANTIATE_TEST_SUITE_P(Models, PpdOfModel, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model>& info) {
                             std::string n = info.param.name;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

}  // namespace
