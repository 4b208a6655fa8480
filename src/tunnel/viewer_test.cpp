// Viewer command lines in each viewer's own syntax, the forward's port, and which viewer is chosen.
#include <gtest/gtest.h>

#include <set>

#include "tunnel/viewer.hpp"

namespace mvk::tunnel {
namespace {

TEST(Viewer, PortOfAddress) {
  struct Row {
    const char* in;
    std::optional<std::uint16_t> port;
  };
  const Row rows[] = {{"127.0.0.1:5000", 5000}, {"[::1]:5000", 5000}, {"h:+80", 80},  {"h:0", 0},
                      {"no-colon", std::nullopt}, {"h:", std::nullopt}, {"h:+", std::nullopt}, {"h:-1", std::nullopt},
                      {"h:65536", std::nullopt}, {"h:65535", 65535}, {"h:5x", std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(port_of_address(r.in), r.port) << r.in;
}

TEST(Viewer, CommandLinesInEachViewersSyntax) {
  // xfreerdp takes /v:host:port; TigerVNC, TightVNC and ssvnc read host::port as a port (a single
  // colon would be a display number).
  EXPECT_EQ(build_viewer_command(DesktopProtocol::Rdp, 40001, "/usr/bin/xfreerdp"),
            (ViewerCommand{"/usr/bin/xfreerdp", {"/v:127.0.0.1:40001"}}));
  EXPECT_EQ(build_viewer_command(DesktopProtocol::Vnc, 5000, "/usr/bin/xtigervncviewer"),
            (ViewerCommand{"/usr/bin/xtigervncviewer", {"127.0.0.1::5000"}}));
  EXPECT_EQ(build_viewer_command(DesktopProtocol::Vnc, 5000, std::nullopt), std::nullopt);
}

TEST(Viewer, ChoiceFollowsTheSettingThenTheListAndNeverARelativePath) {
  std::set<std::string> present;
  ProgramProbe probe = [&](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
    if (present.count(p.string())) return p;
    return std::nullopt;
  };
  const std::string path = ":.:bin:/usr/local/bin:/usr/bin";
  present = {"/usr/bin/xtightvncviewer", "/usr/bin/ssvncviewer", "bin/xtigervncviewer", "./xtigervncviewer"};
  EXPECT_EQ(choose_vnc_viewer(std::nullopt, path, probe), "/usr/bin/xtightvncviewer");
  present.insert("/usr/local/bin/xtigervncviewer");
  EXPECT_EQ(choose_vnc_viewer(std::nullopt, path, probe), "/usr/local/bin/xtigervncviewer");
  // A configured viewer that is missing means no viewer, even with the list installed.
  EXPECT_EQ(choose_vnc_viewer("/opt/vnc/missing", path, probe), std::nullopt);
  present.insert("/opt/vnc/viewer");
  EXPECT_EQ(choose_vnc_viewer("/opt/vnc/viewer", path, probe), "/opt/vnc/viewer");
  EXPECT_EQ(choose_vnc_viewer("ssvncviewer", path, probe), "/usr/bin/ssvncviewer");
  EXPECT_EQ(choose_vnc_viewer("./xtigervncviewer", path, probe), std::nullopt);
  EXPECT_EQ(choose_vnc_viewer("bin/xtigervncviewer", path, probe), std::nullopt);
  EXPECT_EQ(find_rdp_client(path, probe), std::nullopt);
  present.insert("/usr/bin/xfreerdp");
  EXPECT_EQ(find_rdp_client(path, probe), "/usr/bin/xfreerdp");
}

}  // namespace
}  // namespace mvk::tunnel
