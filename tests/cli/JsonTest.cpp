// The JSON writer: every object it writes is one line that a JSON parser takes, and
// gives back the values put in, whatever bytes the text held.
#include "Json.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <limits>

namespace {

// Reads the writer's output with Qt's JSON parser, so that JsonObject is checked against an
// independent reader. The tests chain Add calls, take the line with Text() and compare the parsed
// values with those put in. The checks in Parse do not stop a test: after a bad line it returns an
// empty object, and the comparisons that follow fail as well.
QJsonObject Parse(const std::string& line) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line << ": " << error.errorString().toStdString();
    EXPECT_TRUE(doc.isObject()) << line;
    return doc.object();
}

TEST(JsonTest, TextComesBackAsItWentIn) {
    // The text with a NUL byte gets its length from sizeof less one, for the literal's own
    // terminator; built from the bare literal, the string would end at the NUL.
    const std::string cases[] = {
        "",
        "plain",
        "quote \" and backslash \\ and slash /",
        "The radio modem could not be opened!\r\n\r\nCOM1 (/dev/ttyUSB0): No such file",
        std::string("nul \0 tab \t bell \a del \x7f", sizeof "nul \0 tab \t bell \a del \x7f" - 1),
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1", // two-, three- and four-byte UTF-8
    };
    for (const std::string& text : cases) {
        const std::string line = JsonObject().Add("t", text).Text();
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(Parse(line).value("t").toString().toStdString(), text) << line;
    }
}

TEST(JsonTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    // Each byte that cannot be part of a valid sequence gives one U+FFFD: \xc0\xaf gives two, the
    // surrogate's three bytes three. The first literal is split because "\xffb" would be read as a
    // single hex escape.
    const Case cases[] = {
        {"a\xff"
         "b",
         u"a\ufffdb"},
        {"\xc3", u"\ufffd"},                               // sequence cut off at the end
        {"\xc0\xaf", u"\ufffd\ufffd"},                     // overlong form
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},           // a surrogate
        {"\xf5\x80\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"}, // beyond U+10FFFF
    };
    for (const Case& c : cases) {
        const std::string line = JsonObject().Add("t", c.in).Text();
        EXPECT_EQ(Parse(line).value("t").toString(), QString::fromStdU16String(c.out)) << line;
    }
}

TEST(JsonTest, NumbersFlagsAndNull) {
    const std::string line = JsonObject()
                                 .Add("step", "firmware")
                                 .Add("ok", true)
                                 .Add("failed", false)
                                 .Add("bytes", 262144)
                                 .Add("rad", 16777215L)
                                 .Add("negative", -1)
                                 .Add("big", 9007199254740991LL)
                                 .Add("seconds", 12.3456, 2)
                                 .Add("nan", std::numeric_limits<double>::quiet_NaN())
                                 .AddNull("error")
                                 .AddRaw("nested", JsonObject().Add("model", 60).Text())
                                 .Text();
    const QJsonObject o = Parse(line);
    EXPECT_EQ(o.value("step").toString(), "firmware");
    EXPECT_TRUE(o.value("ok").toBool());
    // The default of true is what a missing or non-boolean value would return, so false must
    // really be in the line.
    EXPECT_FALSE(o.value("failed").toBool(true));
    EXPECT_EQ(o.value("bytes").toInteger(), 262144);
    EXPECT_EQ(o.value("rad").toInteger(), 16777215);
    EXPECT_EQ(o.value("negative").toInteger(), -1);
    EXPECT_EQ(o.value("big").toInteger(), 9007199254740991LL);
    // Compared in the text, where the rounding of 12.3456 to two decimals is visible. Both
    // searches give the same position when 12.35 follows the key.
    EXPECT_EQ(line.find("\"seconds\":12.35"), line.find("\"seconds\""));
    // JSON has no NaN, so null is written. A missing key would be undefined in Qt, and isNull()
    // false.
    EXPECT_TRUE(o.value("nan").isNull());
    EXPECT_TRUE(o.value("error").isNull());
    EXPECT_EQ(o.value("nested").toObject().value("model").toInt(), 60);
    EXPECT_EQ(JsonObject().Text(), "{}");
}

} // namespace
