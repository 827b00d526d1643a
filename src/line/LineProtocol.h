#pragma once
// What the line and the workers of its ports say to each other: one JSON object a
// line. What a worker sends goes on its standard output (its human messages go to
// standard error, the worker's log); the line's answers come on its standard input.
// The end of its input tells a worker to stop at the next modem; it never writes a
// RAD number the line has not handed out.
//
//   worker -> line                                       line -> worker
//   {"ev":"state","state":"waiting"}                    ("empty":true: no modem could be prepared)
//   {"ev":"progress","stage":"Writing configuration","percent":40}
//   {"ev":"arrived","serial":"012/34/567890","model":60,"family":"RKx"}
//                                                        {"go":true} or {"go":false,"result":"...","rad":N}
//                                                        ("mayHold":true: the modem may hold the line's
//                                                        configuration, a number of its was written)
//   {"ev":"reserve","serial":"012/34/567890"}            {"rad":N} or {"rad":0,"error":"..."}
//   {"ev":"writing","serial":"012/34/567890","rad":N}    {"ok":true} or {"ok":false,"error":"..."}
//   {"ev":"result","row":{...},"serial":"...","rad":N}   (the line records it)
//
// Whatever arrives, decoding never throws: a line that is not one of these messages
// (not JSON, a field of the wrong type, a row that does not read) is refused, and no
// line is taken longer than kMaxMessage.
#include "line/LineReport.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace line_protocol {

// No message of ours is this long; a longer line is dropped whole.
constexpr std::size_t kMaxMessage = 1u << 20;

// What a worker tells the line.
struct WorkerMessage {
    enum class Kind {
        State,    // the port's state: "waiting", "identified", "reading", "writing", ...
        Progress, // the stage and percent of the step in work
        Arrived,  // a modem was identified: may it be served?
        Reserve,  // the modem's RAD number, please
        Writing,  // the number is about to go into the modem
        Result,   // the modem's row
    };
    Kind kind = Kind::State;
    std::string state;  // State
    std::string stage;  // Progress
    int percent = -1;   // Progress (-1: none)
    std::string serial; // the modem's serial number ("": none told)
    long rad = 0;       // State, Writing, Result (0: none told)
    int model = 0;      // Arrived
    std::string family; // Arrived
    LineRow row;        // Result (its port is the line's to fill in)
    bool empty = false; // State "waiting": the last try found no modem to prepare
};

// The message as one line, ending in '\n'.
std::string Encode(const WorkerMessage& message);
// The message of one line (a trailing '\r' or '\n' is allowed), or nullopt.
std::optional<WorkerMessage> DecodeWorkerMessage(std::string_view line);

// The line's answer to what a worker asked ("arrived", "reserve", "writing"); the
// worker knows which of its questions it answers.
struct Answer {
    bool go = false; // to "arrived": the modem may be served
    bool ok = false; // to "writing": recorded; the number may go out
    long rad = 0;    // to "reserve": the number (0: none); to a refused "arrived": its finished number
    std::optional<std::string> result; // to a refused "arrived": the modem's result
    std::optional<std::string> error;  // why not
    bool twin = false;                 // refused because the serial number is in work elsewhere
    bool mayHold = false; // to "arrived": a number of this modem's was written (being written, or finished)
};

// The answers as the line sends them: one line each, ending in '\n'.
std::string GoAnswer(bool mayHold = false);
std::string NoGoAnswer(const std::string& result, long rad, const std::string& error); // rad 0: none
std::string RadAnswer(long rad);
std::string NoRadAnswer(const std::string& error, bool twin);
std::string WritingAnswer(bool ok, const std::string& error = {}, bool twin = false);
// The answer of one line, or nullopt.
std::optional<Answer> DecodeAnswer(std::string_view line);

// Cuts what comes from a pipe into lines: a line longer than the limit is dropped
// whole (its rest is skipped up to the next line end), so what is kept stays bounded.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit = kMaxMessage) : limit_(limit) {}
    // Adds bytes; `line` gets each complete line, without its '\n'.
    void Feed(const char* data, std::size_t size, const std::function<void(std::string)>& line);
    // Bytes held of a line not yet complete.
    std::size_t Held() const { return pending_.size(); }

private:
    std::size_t limit_;
    std::string pending_;
    bool skipping_ = false; // in a line that was too long
};

} // namespace line_protocol
