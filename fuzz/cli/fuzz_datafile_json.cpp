// Reads arbitrary text as a data file's readable form; what builds is written as a
// data file, exported again and built again, and must give the same bytes.
#include "DataFileJson.h"

#include "config/CfgFileStream.h"
#include "errors/ErrorMgr.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ErrorMgr mgr;
    DataFileRecords built;
    std::vector<std::string> errors;
    if (!datafilejson::Build(text, built, errors)) {
        if (errors.empty()) __builtin_trap(); // a refusal always says why
        return 0;
    }
    CfgFileStream out;
    built.WriteTo(out);
    DataFileRecords read;
    CfgFileStream in(out.Bytes());
    if (!read.ReadFrom(in)) __builtin_trap();
    DataFileRecords again;
    if (!datafilejson::Build(datafilejson::Export(read).dump(), again, errors)) __builtin_trap();
    CfgFileStream out2;
    again.WriteTo(out2);
    if (out2.Bytes() != out.Bytes()) __builtin_trap();
    return 0;
}
