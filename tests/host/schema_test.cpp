// The shapes the method table records: what each handler reads and
// answers, written from the same member lists the decoding uses.
#include "host/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/dispatch.h"

namespace corvane::host {
namespace {

// Checks the JSON text that describes what a method reads and answers, first on hand-made structs
// and then in the dispatcher's method table. DescribeShape builds the text from the list a struct
// returns from JsonFields, going by each member's type and options. The table tests look shapes up
// by method name and run no handler, so an Output on descriptor -1 and null arguments are enough
// to build the Dispatcher.
struct Inner {
  bool on = false;
  static constexpr auto JsonFields() { return std::make_tuple(core::JsonField("on", &Inner::on)); }
};

// Has a member for each kind of type the description tells apart, except boolean, which comes in
// through Inner. The optional and the shared pointer to Inner are both described as nullable.
struct Outer {
  int64_t id = 0;
  uint64_t seq = 0;
  double lat = 0;
  std::string name;
  core::Bytes data;
  core::RawJson raw;
  core::JsonAny dynamic;
  std::vector<int32_t> ids;
  std::map<std::string, std::string> cookies;
  std::optional<Inner> inner;
  std::shared_ptr<Inner> shared;
  int64_t hidden = 0;
  // The order here is the order in the description. kOmitEmpty sets "optional" to true, and
  // kNotJson leaves the member out altogether, which is why hidden is missing from the expected
  // text.
  static constexpr auto JsonFields() {
    using core::JsonField;
    return std::make_tuple(JsonField("id", &Outer::id), JsonField("seq", &Outer::seq, core::kOmitEmpty),
                           JsonField("lat", &Outer::lat), JsonField("name", &Outer::name),
                           JsonField("data", &Outer::data), JsonField("raw", &Outer::raw),
                           JsonField("dynamic", &Outer::dynamic),
                           JsonField("ids", &Outer::ids, core::kOmitEmpty), JsonField("cookies", &Outer::cookies),
                           JsonField("inner", &Outer::inner, core::kOmitEmpty), JsonField("shared", &Outer::shared),
                           JsonField("hidden", &Outer::hidden, core::kNotJson));
  }
};

TEST(SchemaTest, DescribesEveryKindOfMember) {
  // "optional" follows the option and not the type: inner and shared are both nullable, but only
  // inner has kOmitEmpty and so reads true. Integer width is not shown either, as int64_t and
  // int32_t both become "integer".
  EXPECT_EQ(DescribeShape<Outer>(),
            R"({"object":[)"
            R"({"name":"id","type":"integer","optional":false},)"
            R"({"name":"seq","type":"unsigned","optional":true},)"
            R"({"name":"lat","type":"number","optional":false},)"
            R"({"name":"name","type":"text","optional":false},)"
            R"({"name":"data","type":"bytes","optional":false},)"
            R"({"name":"raw","type":"any","optional":false},)"
            R"({"name":"dynamic","type":"any","optional":false},)"
            R"({"name":"ids","type":{"list":"integer"},"optional":true},)"
            R"({"name":"cookies","type":{"map":"text"},"optional":false},)"
            R"({"name":"inner","type":{"nullable":{"object":[{"name":"on","type":"boolean","optional":false}]}},"optional":true},)"
            R"({"name":"shared","type":{"nullable":{"object":[{"name":"on","type":"boolean","optional":false}]}},"optional":false}]})");
  EXPECT_EQ(DescribeShape<core::EmptyObject>(), R"({"object":[]})");
}

TEST(SchemaTest, TheMethodTableDescribesEveryMethod) {
  Output output(-1, core::Logger());
  Persistence persistence(output);
  ProcessClientState state;
  Dispatcher dispatcher(output, persistence, state, nullptr, nullptr);
  // Together with the lookup of each name below, equal sizes rule out table entries that
  // MethodNames doesn't list, as long as no name is listed twice.
  ASSERT_EQ(dispatcher.Shapes().size(), MethodNames().size());
  for (std::string_view name : MethodNames()) {
    auto it = dispatcher.Shapes().find(name);
    ASSERT_NE(it, dispatcher.Shapes().end()) << name;
    EXPECT_FALSE(it->second.params.empty()) << name;
    EXPECT_FALSE(it->second.result.empty()) << name;
  }
  const MethodShape& connect = dispatcher.Shapes().find("connect")->second;
  EXPECT_TRUE(connect.available);
  // A method without parameters is described by the text null, so the check for a non-empty shape
  // holds for it too.
  EXPECT_EQ(connect.params, "null");
  // Searches for one member instead of comparing the whole text, so other members can be added
  // without touching this test.
  EXPECT_NE(connect.result.find(R"("name":"user")"), std::string::npos);
  const MethodShape& newClient = dispatcher.Shapes().find("newClient")->second;
  EXPECT_NE(newClient.params.find(R"("name":"endpointOverride")"), std::string::npos);
  EXPECT_EQ(dispatcher.Shapes().find("disconnect")->second.result, R"({"object":[]})");
}

TEST(SchemaTest, ARegistrationReplacesThePlaceholderShape) {
  Output output(-1, core::Logger());
  Persistence persistence(output);
  ProcessClientState state;
  Dispatcher dispatcher(output, persistence, state, nullptr, nullptr);
  // The parameter shape comes from the template argument Inner. The handler returns only an error
  // and no value, so its result is described as an object without members.
  dispatcher.Method<Inner>("sendE2EETyping", [](AccountClient&, const Inner&) { return core::Error(); });
  // Looked up after the registration, so that it shows the shape that was put in.
  const MethodShape& shape = dispatcher.Shapes().find("sendE2EETyping")->second;
  EXPECT_TRUE(shape.available);
  EXPECT_EQ(shape.params, R"({"object":[{"name":"on","type":"boolean","optional":false}]})");
  EXPECT_EQ(shape.result, R"({"object":[]})");
}

}  // namespace
}  // namespace corvane::host
