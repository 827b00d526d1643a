// What the line and its workers say to each other: every message and answer read
// back as it was sent, and whatever else comes down the pipe (not JSON, fields of
// the wrong type, lines cut short, random bytes, a line without end) refused without
// a throw and without holding more than one message's worth of bytes. The worker's
// arguments as the line passes them.
#include "line/LineProtocol.h"
#include "line/LineWorker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace line_protocol;
using Kind = WorkerMessage::Kind;

// Every value differs from what an empty row would plausibly hold, so a field lost on the way
// shows. The note carries quotes, a tab and a line end, which Encode has to escape to keep the row
// on one line. The model, RAD number and seconds are also searched for as text in the encoded row
// by the refusal test below: change 60, 200017 or 61.5 here and those searches must change too.
LineRow SampleRow() {
    LineRow r;
    r.port = "/dev/ttyUSB0";
    r.serial = "012/34/567890";
    r.model = 60;
    r.family = "RKx";
    r.oldRad = "100200";
    r.newRad = 200017;
    r.entry = "sample.rcf: model 60 family RKx";
    r.result = "done";
    r.start = "2027-01-04T17:00:00Z";
    r.seconds = 61.5;
    r.note = "a note with \"quotes\", a tab\tand a line end\n";
    return r;
}

// One message variable is refilled for each sample; the resets to {} between kinds keep a serial
// or a number from leaking into the next kind. The Result message has to stay last, because the
// refusal test takes it with back() as its good row.
std::vector<WorkerMessage> SampleMessages() {
    std::vector<WorkerMessage> all;
    WorkerMessage m;
    m.kind = Kind::State;
    m.state = "waiting";
    all.push_back(m);
    m.empty = true; // none could be prepared
    all.push_back(m);
    m.empty = false;
    m.state = "writing";
    m.serial = "012/34/567890";
    m.rad = 200017;
    all.push_back(m);
    m = {};
    m.kind = Kind::Progress;
    m.stage = "Writing configuration";
    m.percent = 40;
    all.push_back(m);
    m = {};
    m.kind = Kind::Arrived;
    m.serial = "012/34/567890";
    m.model = 60;
    m.family = "RKx";
    all.push_back(m);
    m = {};
    m.kind = Kind::Reserve;
    m.serial = "012/34/567890";
    all.push_back(m);
    m = {};
    m.kind = Kind::Writing;
    m.serial = "012/34/567890";
    m.rad = 200017;
    all.push_back(m);
    m = {};
    m.kind = Kind::Result;
    m.row = SampleRow();
    // ExpectSame compares the serial number and the RAD number of the message itself too, so a
    // result is expected to come back with both equal to those of its row.
    m.serial = m.row.serial;
    m.rad = m.row.newRad;
    all.push_back(m);
    return all;
}

// Compares field by field with EXPECT, so one run reports each field that differs. A field added
// to WorkerMessage takes part in the round trip only once it has a line here.
void ExpectSame(const WorkerMessage& a, const WorkerMessage& b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.empty, b.empty);
    EXPECT_EQ(a.stage, b.stage);
    EXPECT_EQ(a.percent, b.percent);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.rad, b.rad);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.family, b.family);
    EXPECT_EQ(a.row.serial, b.row.serial);
    EXPECT_EQ(a.row.newRad, b.row.newRad);
    EXPECT_EQ(a.row.result, b.row.result);
    EXPECT_EQ(a.row.note, b.row.note);
    EXPECT_DOUBLE_EQ(a.row.seconds, b.row.seconds);
}

// Both outcomes of each question a worker asks: go or not, a number or none, writing recorded or
// not. These lines feed the cut and the random-byte tests; the read-back test has a table of its
// own with the expected fields.
std::vector<std::string> SampleAnswers() {
    return {GoAnswer(),
            GoAnswer(true),
            NoGoAnswer("finished before", 200017, "finished before on COM1 with RAD number 200017"),
            NoGoAnswer("failed", 0, "the line stops"),
            RadAnswer(200017),
            NoRadAnswer("no RAD number is left", false),
            NoRadAnswer("serial number 1 is in work at station B", true),
            WritingAnswer(true),
            WritingAnswer(false, "the write cannot be recorded"),
            WritingAnswer(false, "in work at station B", true)};
}

TEST(LineProtocol, EveryMessageIsReadBackAsItWasSent) {
    for (const WorkerMessage& sent : SampleMessages()) {
        const std::string line = Encode(sent);
        SCOPED_TRACE(line);
        // Stops here on an empty line, since back() on an empty string is undefined.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        // The first line end has to be the last character. For the Result sample this proves that
        // the line end inside the note went out escaped; a raw one would split the message in two
        // at the reader.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one message, one line";
        const std::optional<WorkerMessage> read = DecodeWorkerMessage(line);
        ASSERT_TRUE(read);
        ExpectSame(*read, sent);
        // A pipe of a Windows worker may hand the line its end as CR LF.
        const std::string crlf = line.substr(0, line.size() - 1) + "\r\n";
        EXPECT_TRUE(DecodeWorkerMessage(crlf));
    }
    // A serial number that is not UTF-8 still goes out as one line.
    WorkerMessage odd;
    odd.kind = Kind::Reserve;
    // The length 4 is given for the four bytes '0', '1', FF and FE; the last two occur in no UTF-8
    // text. Only a readable message is asked for, not the same bytes back.
    odd.serial = std::string("01\xff\xfe", 4);
    EXPECT_TRUE(DecodeWorkerMessage(Encode(odd)));
}

// Each builder's line goes through DecodeAnswer and all fields are compared, those the answer does
// not carry as well: a flag left out reads as false, a number as 0, and result and error as no
// value rather than an empty string. Rows that leave out mayHold get false from its default; only
// GoAnswer(true) sets it.
TEST(LineProtocol, EveryAnswerIsReadBackAsItWasSent) {
    struct Case {
        std::string line;
        bool go, ok;
        long rad;
        std::optional<std::string> result, error;
        bool twin;
        bool mayHold = false;
    } cases[] = {
        {GoAnswer(), true, false, 0, std::nullopt, std::nullopt, false},
        {GoAnswer(true), true, false, 0, std::nullopt, std::nullopt, false, true},
        {NoGoAnswer("finished before", 200017, "finished before"), false, false, 200017, "finished before",
         "finished before", false},
        {NoGoAnswer("failed", 0, "the line stops"), false, false, 0, "failed", "the line stops", false},
        {RadAnswer(200017), false, false, 200017, std::nullopt, std::nullopt, false},
        {NoRadAnswer("none left", false), false, false, 0, std::nullopt, "none left", false},
        {NoRadAnswer("elsewhere", true), false, false, 0, std::nullopt, "elsewhere", true},
        {WritingAnswer(true), false, true, 0, std::nullopt, std::nullopt, false},
        {WritingAnswer(false, "not recorded"), false, false, 0, std::nullopt, "not recorded", false},
        {WritingAnswer(false, "elsewhere", true), false, false, 0, std::nullopt, "elsewhere", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.line.find('\n'), c.line.size() - 1);
        const std::optional<Answer> a = DecodeAnswer(c.line);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->go, c.go);
        EXPECT_EQ(a->ok, c.ok);
        EXPECT_EQ(a->rad, c.rad);
        EXPECT_EQ(a->result, c.result);
        EXPECT_EQ(a->error, c.error);
        EXPECT_EQ(a->twin, c.twin);
        EXPECT_EQ(a->mayHold, c.mayHold);
    }
}

TEST(LineProtocol, WhatIsNotAMessageIsRefusedWithoutAThrow) {
    // The good line that the changed rows below start from.
    const std::string row = Encode(SampleMessages().back());
    // From the top: text that is no JSON object, objects with a missing or unknown kind, then
    // fields of a wrong type or range. 1e300 fits no integer, and converting it unchecked would be
    // undefined; 18446744073709551615 is 2^64 - 1, which an unsigned 64-bit number holds but a
    // signed one does not; 2.5 is no whole number. The last two show that a row with nothing, or
    // with only a serial number, is not enough for a result.
    const char* workerLines[] = {
        "",
        "\n",
        "not json",
        "[\"ev\",\"state\"]",
        "\"state\"",
        "42",
        "null",
        "{}",
        "{\"ev\":5}",
        "{\"ev\":\"unknown\"}",
        "{\"ev\":\"state\",\"state\":5}",
        "{\"ev\":\"state\",\"state\":\"waiting\",\"serial\":[\"x\"]}",
        "{\"ev\":\"state\",\"state\":\"writing\",\"rad\":\"200017\"}",
        "{\"ev\":\"progress\",\"stage\":\"x\",\"percent\":\"40\"}",
        "{\"ev\":\"progress\",\"stage\":\"x\",\"percent\":1e300}",
        "{\"ev\":\"arrived\",\"serial\":\"1\",\"model\":1e300,\"family\":\"RKx\"}",
        "{\"ev\":\"arrived\",\"serial\":\"1\",\"model\":-1,\"family\":\"RKx\"}",
        "{\"ev\":\"arrived\",\"serial\":\"1\",\"model\":60,\"family\":{}}",
        "{\"ev\":\"reserve\",\"serial\":null}",
        "{\"ev\":\"writing\",\"serial\":\"1\",\"rad\":-1}",
        "{\"ev\":\"writing\",\"serial\":\"1\",\"rad\":18446744073709551615}",
        "{\"ev\":\"writing\",\"serial\":\"1\",\"rad\":2.5}",
        "{\"ev\":\"result\"}",
        "{\"ev\":\"result\",\"row\":\"done\"}",
        "{\"ev\":\"result\",\"row\":{}}",
        "{\"ev\":\"result\",\"row\":{\"serial_number\":\"1\"}}",
    };
    for (const char* line : workerLines) {
        SCOPED_TRACE(line);
        // Declared outside the macro so that the result can still be checked after it.
        std::optional<WorkerMessage> m;
        EXPECT_NO_THROW(m = DecodeWorkerMessage(line));
        EXPECT_FALSE(m);
    }
    // A row whose numbers are of the wrong kind: refused, not converted.
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"\"model\":60", "\"model\":1e300"},
                                                          {"\"model\":60", "\"model\":\"60\""},
                                                          {"\"new_rad\":200017", "\"new_rad\":1e300"},
                                                          {"\"new_rad\":200017", "\"new_rad\":\"200017\""},
                                                          {"\"seconds\":61.5", "\"seconds\":\"61.5\""}}) {
        std::string line = row;
        // Ensures that the text to be changed is there: replace() at npos would throw, and the
        // test would end without telling which field is now written differently.
        ASSERT_NE(line.find(from), std::string::npos) << from;
        // Changes one value and leaves the rest good, so the refusal can only come from that
        // value. With "seconds":61.5, for example, just the quotes around the number are new.
        line.replace(line.find(from), from.size(), to);
        SCOPED_TRACE(line);
        EXPECT_FALSE(DecodeWorkerMessage(line));
    }

    // One bad field refuses the whole answer, even beside a good one: in the line with "rad":0 and
    // "error":false the number is fine and the error is not text.
    const char* answers[] = {
        "",
        "garbage",
        "[]",
        "{\"go\":\"yes\"}",
        "{\"ok\":1}",
        "{\"rad\":\"200017\"}",
        "{\"rad\":-5}",
        "{\"rad\":1e300}",
        "{\"rad\":0,\"error\":false}",
        "{\"go\":false,\"result\":7}",
        "{\"twin\":\"true\"}",
    };
    for (const char* line : answers) {
        SCOPED_TRACE(line);
        std::optional<Answer> a;
        EXPECT_NO_THROW(a = DecodeAnswer(line));
        EXPECT_FALSE(a);
    }
}

TEST(LineProtocol, ALineCutShortIsRefused) {
    std::vector<std::string> lines;
    for (const WorkerMessage& m : SampleMessages())
        lines.push_back(Encode(m));
    for (const std::string& a : SampleAnswers())
        lines.push_back(a);
    for (const std::string& line : lines) {
        // Every cut before the closing brace leaves no JSON object.
        const std::size_t close = line.rfind('}');
        // Tries the lengths from 0 to close - 1; for {"a":1} the brace is at 6 and the cuts are 0
        // to 5 long. Going on past the brace would be wrong here: a whole object that lacks only
        // its line end is a good message, as the splitter hands lines on that way.
        for (std::size_t n = 0; n < close; ++n) {
            const std::string cut = line.substr(0, n);
            EXPECT_FALSE(DecodeWorkerMessage(cut)) << cut;
            EXPECT_FALSE(DecodeAnswer(cut)) << cut;
        }
    }
}

TEST(LineProtocol, RandomBytesNeverThrow) {
    // A new seed each run, shown with any failure. To repeat a failing run, put the printed seed
    // in place of the random device.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    for (const WorkerMessage& m : SampleMessages())
        lines.push_back(Encode(m));
    for (const std::string& a : SampleAnswers())
        lines.push_back(a);
    for (int i = 0; i < 20000; ++i) {
        std::string line = lines[random() % lines.size()];
        // One to four changes on top of each other, so most of the line stays good and the damage
        // gets past the first checks of the decoder.
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < changes; ++k) {
            const std::size_t at = random() % line.size();
            switch (random() % 3) {
            case 0:
                // The cast keeps one byte of the random number, so zero bytes, line ends and bytes
                // above 127 come up too.
                line[at] = static_cast<char>(random());
                break;
            case 1:
                // Takes out up to 8 characters; erase() stops at the end of the line when fewer
                // are left.
                line.erase(at, 1 + random() % 8);
                break;
            default:
                // The literal has eleven characters that matter to JSON, and index 11 is its
                // closing zero byte, so % 12 stays inside the array and now and then inserts a
                // zero.
                line.insert(at, 1, "{}[]\",:0-e\\"[random() % 12]);
                break;
            }
            // An erase may take the last character, and the next round would then divide by a size
            // of zero.
            if (line.empty()) line = "{";
        }
        // Whether the line is accepted is not checked: a changed digit or letter can leave a
        // perfectly good message.
        EXPECT_NO_THROW({
            (void)DecodeWorkerMessage(line);
            (void)DecodeAnswer(line);
        }) << line;
    }
}

TEST(LineProtocol, NestingAndLengthBeyondAnyMessageAreRefused) {
    // A parser that calls itself for each bracket could run out of stack at this depth, which ends
    // the process instead of throwing; returning at all is part of what is tested.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(DecodeWorkerMessage(deep));
    EXPECT_FALSE(DecodeAnswer(deep));
    // The same nesting under an unused name in an otherwise good state message, so that being an
    // array at the top cannot be the reason for the refusal.
    const std::string deepObject =
        "{\"ev\":\"state\",\"state\":\"waiting\",\"x\":" + std::string(100000, '[') +
        std::string(100000, ']') + "}";
    EXPECT_FALSE(DecodeWorkerMessage(deepObject));
    // Brackets inside a string are text, not nesting.
    WorkerMessage bracketed;
    bracketed.kind = Kind::Progress;
    // A depth count that does not skip quoted text would refuse this one.
    bracketed.stage = std::string(1000, '[');
    EXPECT_TRUE(DecodeWorkerMessage(Encode(bracketed)));
    // The text alone is as long as the limit, so with the JSON around it the line is over it,
    // whatever the limit is set to.
    std::string tooLong = "{\"ev\":\"state\",\"state\":\"" + std::string(kMaxMessage, 'x') + "\"}";
    EXPECT_FALSE(DecodeWorkerMessage(tooLong));
}

// With a limit of 16 the line end does not count: 16 characters pass, 17 are dropped. In the last
// case 10 and 10 make 20, so the line is given up in the second chunk, "zzz" is skipped as its
// rest, and "next" is the first line handed on. An empty line is handed on as an empty string.
TEST(LineProtocol, TheSplitterKeepsLinesWholeAndDropsOnesTooLong) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {"one line in one chunk", {"abc\n"}, {"abc"}},
        {"lines across chunks", {"ab", "c\nde", "f\n\ng"}, {"abc", "def", ""}},
        {"a line without its end is held", {"abc"}, {}},
        {"a line of exactly the limit", {std::string(16, 'x') + "\n"}, {std::string(16, 'x')}},
        {"too long in one chunk: dropped whole, the next kept",
         {std::string(17, 'x') + "\nnext\n"},
         {"next"}},
        {"too long across chunks: its rest skipped up to its end",
         {std::string(10, 'x'), std::string(10, 'y'), "zzz\n", "next\n"},
         {"next"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LineSplitter splitter(16);
        std::vector<std::string> got;
        for (const std::string& chunk : c.chunks)
            splitter.Feed(chunk.data(), chunk.size(), [&](std::string l) { got.push_back(std::move(l)); });
        EXPECT_EQ(got, c.lines);
        EXPECT_LE(splitter.Held(), 16u);
    }

    // A worker that writes without end: what is held never grows past the limit.
    LineSplitter splitter;
    const std::string chunk(4096, 'x');
    std::size_t most = 0, lines = 0;
    for (int i = 0; i < 4096; ++i) { // 16 MiB
        splitter.Feed(chunk.data(), chunk.size(), [&](std::string) { ++lines; });
        // Taken after every chunk, since the amount held may rise and fall again and its last
        // value would not show the peak.
        most = std::max(most, splitter.Held());
    }
    EXPECT_LE(most, kMaxMessage);
    EXPECT_EQ(lines, 0u);
    // The first line end closes the endless line, which must not come out even as an empty line;
    // the message after it must.
    const std::string end = "\n{\"ev\":\"state\",\"state\":\"waiting\"}\n";
    std::vector<std::string> after;
    splitter.Feed(end.data(), end.size(), [&](std::string l) { after.push_back(std::move(l)); });
    ASSERT_EQ(after.size(), 1u) << "the endless line is dropped, the next message is read";
    EXPECT_TRUE(DecodeWorkerMessage(after[0]));
}

TEST(LineWorkerArguments, AreReadBackAsTheLinePassesThem) {
    LineWorkerOptions o;
    o.device = "/dev/serial/by-id/usb-FTDI_Dual_RS232-if01-port0";
    // A value that begins like an argument name has to be read as the value of --label, by its
    // position and not by its look.
    o.label = "--odd label";
    o.install = "/line/ports/01-ttyUSB0";
    o.dataFile = "/line/data-files/0123456789abcdef/network.rcf";
    o.oldConfigs = "/line/old-configs";
    // The space checks that a path stays one argument.
    o.firmware = "/fw/RK 5.03.FLA";
    o.firmwareChecksum = "1A2B3C4D";
    o.modelName = "RKB";
    LineWorkerOptions back;
    std::string error;
    ASSERT_TRUE(ParseLineWorkerArguments(LineWorkerArguments(o), back, error)) << error;
    EXPECT_EQ(back.device, o.device);
    EXPECT_EQ(back.label, o.label);
    EXPECT_EQ(back.install, o.install);
    EXPECT_EQ(back.dataFile, o.dataFile);
    EXPECT_EQ(back.oldConfigs, o.oldConfigs);
    EXPECT_EQ(back.firmware, o.firmware);
    EXPECT_EQ(back.firmwareChecksum, o.firmwareChecksum);
    EXPECT_EQ(back.modelName, o.modelName);

    // Without firmware and model they are not passed, and not made up.
    o.firmware.clear();
    o.firmwareChecksum.clear();
    o.modelName.reset();
    // Starts from empty options, so that firmware or a model left from the first parse cannot pass
    // for something read now.
    back = {};
    ASSERT_TRUE(ParseLineWorkerArguments(LineWorkerArguments(o), back, error)) << error;
    EXPECT_TRUE(back.firmware.empty());
    EXPECT_FALSE(back.modelName);

    // Taken after the optional values were cleared: this is the list that has just been accepted,
    // so each wrong case fails for its own change alone.
    const std::vector<std::string> all = LineWorkerArguments(o);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } wrong[] = {
        {"none", {}},
        {"a value missing", {all.begin(), all.end() - 1}},
        {"an unknown argument",
         [&] {
             auto a = all;
             // A complete pair of name and value, so only the unknown name can be the reason for
             // the refusal.
             a.insert(a.end(), {"--rad", "200017"});
             return a;
         }()},
        {"the label missing",
         [&] {
             std::vector<std::string> a;
             // Steps over name and value together and compares names only, so the value "--odd
             // label" is never looked at as a name.
             for (std::size_t i = 0; i + 1 < all.size(); i += 2)
                 if (all[i] != "--label") a.insert(a.end(), {all[i], all[i + 1]});
             return a;
         }()},
    };
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.what);
        LineWorkerOptions w;
        // Cleared for each case; a message left from the one before would otherwise satisfy the
        // check that a refusal gives its reason.
        error.clear();
        EXPECT_FALSE(ParseLineWorkerArguments(c.args, w, error));
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
