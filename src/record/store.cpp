#include "record/store.h"

#include <algorithm>

namespace boardflash {

const std::vector<std::string> rowColumns{
    "run",   "attempt", "started", "finished",    "seconds",      "station", "operator",
    "label", "port",    "adapter", "board",       "image",        "image_bytes",
    "image_sha256", "bytes", "result", "code", "message", "tool_version", "image_source",
};

namespace {

Value text(const Text& value) {
    return value ? Value(*value) : Value();
}

}  // namespace

std::vector<Value> rowValues(const UploadRow& row) {
    return {
        row.run,
        std::int64_t{row.attempt},
        row.started,
        row.finished,
        row.seconds,
        row.station,
        text(row.operatorName),
        text(row.label),
        text(row.port),
        text(row.adapter),
        text(row.board),
        text(row.image),
        row.imageBytes ? Value(static_cast<std::int64_t>(*row.imageBytes)) : Value(),
        text(row.imageSha256),
        static_cast<std::int64_t>(row.bytes),
        std::string(row.success ? "success" : "fail"),
        text(row.code),
        text(row.message),
        row.toolVersion,
        text(row.imageSource),
    };
}

std::string insertStatement(const std::string& mark) {
    std::string columns;
    std::string marks;
    for (std::size_t i = 0; i < rowColumns.size(); ++i) {
        columns += (i ? ", " : "") + rowColumns[i];
        marks += (i ? ", " : "") + mark + std::to_string(i + 1);
    }
    return "INSERT INTO uploads (" + columns + ") VALUES (" + marks + ")";
}

std::string maskedUrlText(const std::string& url) {
    std::string text = url;
    const std::size_t scheme = text.find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = std::min(text.find_first_of("/?", from), text.size());
    if (const std::size_t at = text.rfind('@', hostEnd); at != std::string::npos && at >= from) {
        if (const std::size_t colon = text.find(':', from); colon != std::string::npos && colon < at) {
            text.replace(colon + 1, at - colon - 1, "***");
        }
    }
    for (std::size_t key = text.find("password="); key != std::string::npos; key = text.find("password=", key + 1)) {
        if (key > 0 && text[key - 1] != '?' && text[key - 1] != '&') {
            continue;
        }
        const std::size_t value = key + 9;
        const std::size_t end = std::min(text.find('&', value), text.size());
        text.replace(value, end - value, "***");
    }
    return text;
}

bool isPostgresUrl(const std::string& dest) {
    return dest.starts_with("postgresql://") || dest.starts_with("postgres://");
}

std::unique_ptr<Store> openStore(const std::string& dest) {
    return isPostgresUrl(dest) ? openPostgresStore(dest) : openSqliteStore(dest);
}

}  // namespace boardflash
