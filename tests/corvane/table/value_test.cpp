#include "corvane/table/value.h"

#include <gtest/gtest.h>

namespace corvane::table {
namespace {

TEST(Value, KindsStayDistinct) {
  EXPECT_EQ(Value::Int64(1).kind(), Value::Kind::kInt64);
  EXPECT_EQ(Value::Int(1).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value::Float64(1).kind(), Value::Kind::kFloat64);
  EXPECT_FALSE(Value::Int64(1) == Value::Int(1));
  EXPECT_FALSE(Value::Int64(1) == Value::Float64(1));
  EXPECT_TRUE(Value() == Value());
}

TEST(Value, TypeNames) {
  EXPECT_EQ(Value().TypeName(), "<nil>");
  EXPECT_EQ(Value::Float64(1).TypeName(), "float64");
  EXPECT_EQ(Value::Int64(1).TypeName(), "int64");
  EXPECT_EQ(Value::Int(1).TypeName(), "int");
  EXPECT_EQ(Value::Bytes({}).TypeName(), "[]uint8");
  EXPECT_EQ(Value::NewList().TypeName(), "[]interface {}");
  EXPECT_EQ(Value::NewMap().TypeName(), "map[string]interface {}");
}

TEST(Value, FormatLikePercentV) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(), "<nil>"},
      {Value::Float64(42), "42"},
      {Value::Float64(0.5), "0.5"},
      {Value::Float64(1e6), "1e+06"},
      {Value::Float64(123456), "123456"},
      {Value::Float64(0.00001), "1e-05"},
      {Value::Float64(-2.5e-3), "-0.0025"},
      {Value::String("a b"), "a b"},
      {Value::Bool(true), "true"},
      {Value::Bytes({1, 2}), "[1 2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.v.FormatV(), c.want);
  Value m = Value::NewMap();
  (*m.AsMap())["k"] = Value::Int64(1);
  (*m.AsMap())["a"] = Value::String("x");
  EXPECT_EQ(m.FormatV(), "map[a:x k:1]");
}

TEST(Value, JsonDepthIsBounded) {
  // A map that contains itself must not recurse without end.
  Value m = Value::NewMap();
  (*m.AsMap())["self"] = m;
  std::string json = m.ToJson();
  EXPECT_LT(json.size(), 2000u);
  EXPECT_LT(m.FormatV().size(), 5000u);
  m.AsMap()->clear();  // break the cycle
}

TEST(Value, UnrecognizedKeysInTextOrder) {
  UnrecognizedArgs args;
  for (int k : {3, 20, 100, 1}) args[k] = Value::Int64(k);
  std::string out;
  core::JsonWriter w(out);
  WriteUnrecognized(w, args);
  EXPECT_EQ(out, R"({"1":1,"100":100,"20":20,"3":3})");
}

}  // namespace
}  // namespace corvane::table
