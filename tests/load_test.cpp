// load_libraries: the object it names for each shape of dependencies, and a
// library that cannot load.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "load.h"

namespace {

std::string file_name(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Shape {
    const char* name;
    const char* library;
};

class LoadNamesObject : public testing::TestWithParam<Shape> {};

// The switching library is named wherever it sits among what came in.
TEST_P(LoadNamesObject, TheSwitchingLibrary) {
    const std::string library = GetParam().library;
    const std::vector<LoadReport> reports = load_libraries({library});
    ASSERT_EQ(reports.size(), 1u);
    const LoadReport& report = reports.front();
    EXPECT_EQ(report.library, library);
    ASSERT_TRUE(report.loaded) << report.error;
    EXPECT_GT(report.pid, 0);
    EXPECT_NE(mode_bits_of(report.before), mode_bits_of(report.after));
    EXPECT_EQ(file_name(report.object), file_name(LOAD_SWITCH)) << report.note;
    EXPECT_EQ(report.note, "");
}

INSTANTIATE_TEST_SUITE_P(Shapes, LoadNamesObject,
                         testing::Values(Shape{"itself", LOAD_SWITCH}, Shape{"its_dependency", LOAD_X},
                                         Shape{"plugin_linked_switch_then_x", LOAD_PLUGIN_SWITCH_X},
                                         Shape{"plugin_linked_x_then_switch", LOAD_PLUGIN_X_SWITCH},
                                         Shape{"dependency_of_a_printing_library", LOAD_PRINTS}),
                         [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST(Load, LibraryThatCannotLoadSaysWhy) {
    const std::vector<LoadReport> reports = load_libraries({"no_such_library_flush_trace_knows"});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports.front().loaded);
    EXPECT_NE(reports.front().error, "");
    EXPECT_EQ(reports.front().object, "");
}

// Each library in a process of its own: the second one's report holds
// nothing of the first.
TEST(Load, EachLibraryInAFreshProcess) {
    const std::vector<LoadReport> reports = load_libraries({LOAD_SWITCH, LOAD_SWITCH});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].pid, reports[1].pid);
    EXPECT_EQ(mode_bits_of(reports[1].before), mode_bits_of(reports[0].before));
    EXPECT_EQ(file_name(reports[1].object), file_name(LOAD_SWITCH));
}

} // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // This program is the copy of itself that loads each library.
    if (argc == 4 && std::strcmp(argv[1], kLoadAloneOption) == 0) return load_here(argv[2], argv[3]);
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
