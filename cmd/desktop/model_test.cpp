#include "cmd/desktop/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>

#include "pkg/base/testing.h"

namespace {

using desktop::ParseDeepLink;

TEST(DeepLink, ParseTable) {
  struct Case {
    std::string link, base, code, error;
  };
  const std::vector<Case> cases = {
      {"zum://connect?base=plat.example.com&code=abc", "plat.example.com", "abc", ""},
      {"  zum://connect?base=plat.example.com&code=abc\n", "plat.example.com", "abc", ""},
      {"ZUM://connect?base=Plat.Example.com:8443&code=abc", "Plat.Example.com:8443", "abc", ""},
      {"zum://connect?base=https%3A%2F%2Fplat.example.com%3A8443%2F&code=c1", "plat.example.com:8443", "c1", ""},
      {"zum://connect?base=plat.example.com:8443&code=c1", "plat.example.com:8443", "c1", ""},
      {"zum://connect?base=http://127.0.0.1:4000/&code=x&code=y", "127.0.0.1:4000", "x", ""},
      {"zum://connect?code=a%2Bb+c&base=h", "h", "a+b c", ""},
      {"zum://connect?base=https%3A%2F%2Fplat.example.com%2Fapi&code=c1", "", "", "唤端链接缺少合法 base"},
      {"zum://connect?base=plat%20example&code=c1", "", "", "唤端链接缺少合法 base"},
      {"zum://connect?code=c1", "", "", "唤端链接缺少合法 base"},
      {"zum://connect?base=h", "", "", "唤端链接缺少一次性 code"},
      {"zum://connect?base=h&code=", "", "", "唤端链接缺少一次性 code"},
      {"zum://login?base=h&code=c", "", "", "未知唤端动作 \"login\"（M0 仅支持 connect）"},
      {"zum://Connect?base=h&code=c", "", "", "未知唤端动作 \"Connect\"（M0 仅支持 connect）"},
      {"zum:connect?base=h&code=c", "", "", "未知唤端动作 \"\"（M0 仅支持 connect）"},
      {"zum://%E4%B8%AD\"?base=h&code=c", "", "", "未知唤端动作 \"中\\\"\"（M0 仅支持 connect）"},
      {"https://connect?base=h&code=c", "", "", "非 zum 唤端链接"},
      {"connect?base=h&code=c", "", "", "非 zum 唤端链接"},
      {"", "", "", "非 zum 唤端链接"},
      {"zum://conn\x01" "ect?base=h&code=c", "", "", "非 zum 唤端链接"},
  };
  for (const auto& c : cases) {
    auto r = ParseDeepLink(c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.link << ": " << r.error().message;
      EXPECT_EQ(r->Base, c.base) << c.link;
      EXPECT_EQ(r->Code, c.code) << c.link;
    } else {
      ASSERT_FALSE(r) << c.link;
      EXPECT_EQ(r.error().message, c.error) << c.link;
    }
  }
}

TEST(DeepLink, MaskHidesEveryCode) {
  EXPECT_EQ(desktop::MaskDeepLink("zum://connect?base=h&code=s3cret"), "zum://connect?base=h&code=***");
  EXPECT_EQ(desktop::MaskDeepLink("zum://connect?code=s3cret&base=h#frag"), "zum://connect?code=***&base=h#frag");
  EXPECT_EQ(desktop::MaskDeepLink("zum://connect?code=a&code=b"), "zum://connect?code=***&code=***");
  EXPECT_EQ(desktop::MaskDeepLink("zum://connect?c%6Fde=s3cret"), "zum://connect?c%6Fde=***");
  EXPECT_EQ(desktop::MaskDeepLink("zum://connect?code=%zz"), "zum://connect?code=***");
  EXPECT_EQ(desktop::MaskDeepLink("zum://connect?barcode=1"), "zum://connect?barcode=1");
}

TEST(BrandTitle, FromTheVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "Corvane 本机连接"},
      {{{"BRAND_NAME", "Acme"}}, "Acme 本机连接"},
      {{{"ZUM_BRAND_NAME", "整个标题"}, {"BRAND_NAME", "Acme"}}, "整个标题"},
      {{{"ZUM_BRAND_NAME", ""}, {"BRAND_NAME", ""}}, "Corvane 本机连接"},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(desktop::BrandTitle(env), c.want);
  }
}

TEST(Settings, RoundTripKeepsOrderAndUnknownFieldsAreDropped) {
  desktop::Settings empty;
  EXPECT_EQ(desktop::EncodeSettings(empty),
            "{\n  \"base\": \"\",\n  \"trusted\": null,\n  \"last_host\": \"\",\n  \"share_ext_enabled\": false,\n"
            "  \"autostart_off\": false\n}");
  auto s = desktop::DecodeSettings(
      R"({"extra":1,"base":"h:1","trusted":["a","b",3],"last_host":7,"share_ext_enabled":true,"autostart_off":"yes"})");
  EXPECT_EQ(s.Base, "h:1");
  EXPECT_EQ(s.Trusted, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.LastHost, "");
  EXPECT_TRUE(s.ShareExtEnabled);
  EXPECT_FALSE(s.AutoStartOff);
  EXPECT_EQ(desktop::EncodeSettings(s),
            "{\n  \"base\": \"h:1\",\n  \"trusted\": [\n    \"a\",\n    \"b\"\n  ],\n  \"last_host\": \"\",\n"
            "  \"share_ext_enabled\": true,\n  \"autostart_off\": false\n}");
  auto back = desktop::DecodeSettings(desktop::EncodeSettings(s));
  EXPECT_EQ(back.Trusted, s.Trusted);
  EXPECT_TRUE(back.ShareExtEnabled);
  for (const char* broken : {"", "not json", "[1,2]", "{\"base\":"}) {
    auto b = desktop::DecodeSettings(broken);
    EXPECT_EQ(b.Base, "") << broken;
    EXPECT_TRUE(b.Trusted.empty());
  }
}

TEST(State, JSONKeysInOrder) {
  desktop::State s{desktop::ConnState::Connected, "h", "u", "n", "n（u）", "PC", "Windows", "", "v2.5.0"};
  EXPECT_EQ(desktop::StateJSON(s).dump(),
            R"({"status":"connected","base":"h","account":"u","user":"n","account_label":"n（u）",)"
            R"("device_name":"PC","os":"Windows","message":"","version":"v2.5.0"})");
}

TEST(TokenRequest, BodyAndReply) {
  EXPECT_EQ(desktop::TokenRequestBody("c&1", "PC-1"), R"({"arch":"amd64","code":"c&1","name":"PC-1","os":"windows"})");
  auto r = desktop::DecodeTokenReply(
      R"({"token":"t","username":"u","display_name":"N","device":{"name":"PC","nickname":"家"},"x":1})");
  EXPECT_TRUE(r.Decoded);
  EXPECT_EQ(r.Token, "t");
  EXPECT_EQ(desktop::DeviceLabel(r.DeviceName, r.DeviceNickname), "家（PC）");
  EXPECT_EQ(desktop::DeviceLabel("PC", ""), "PC");
  EXPECT_FALSE(desktop::DecodeTokenReply("oops").Decoded);
  auto bad = desktop::DecodeTokenReply(R"({"token":5,"error":"登录码无效"})");
  EXPECT_FALSE(bad.Decoded);
  EXPECT_EQ(bad.Error, "登录码无效");
}

TEST(AccountLabel, Forms) {
  EXPECT_EQ(desktop::AccountLabelOf("bob", "Bob Li"), "Bob Li（bob）");
  EXPECT_EQ(desktop::AccountLabelOf("bob", "bob"), "bob");
  EXPECT_EQ(desktop::AccountLabelOf("bob", ""), "bob");
  EXPECT_EQ(desktop::AccountLabelOf("", "Bob"), "Bob");
}

// The zone is written as its numeric offset from UTC on both targets, never as its name.
TEST(LogTime, CarriesTheZonesNumericOffset) {
  struct Case {
    const char* tz;
    const char* suffix;
    int offset_min;
  } cases[] = {
      {"CST-8", "+08:00", 8 * 60},
      {"NPT-5:45", "+05:45", 5 * 60 + 45},
      {"NST+3:30", "-03:30", -(3 * 60 + 30)},
      {"UTC0", "Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    zum::testing::LocalZone zone(c.tz);
    const auto utc = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string t = desktop::LogTime();
    if (t.size() != 19 + std::strlen(c.suffix) || !t.ends_with(c.suffix)) {
      ADD_FAILURE() << t;
      continue;
    }
    // The clock time is UTC moved by the offset (the seconds may have ticked on).
    auto num = [&](size_t at, size_t n) { return std::stoi(t.substr(at, n)); };
    using namespace std::chrono;
    const auto shown = sys_days(year(num(0, 4)) / num(5, 2) / num(8, 2)) + hours(num(11, 2)) + minutes(num(14, 2)) +
                       seconds(num(17, 2)) - minutes(c.offset_min);
    EXPECT_GE(shown, utc) << t;
    EXPECT_LE(shown, utc + minutes(1)) << t;
  }
}

TEST(LogTime, IsRFC3339) {
  std::string t = desktop::LogTime();
  ASSERT_GE(t.size(), 20u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
}

}  // namespace
