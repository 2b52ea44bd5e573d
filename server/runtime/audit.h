// The audit records: one free function per audited event. Each formats one
// log line on the calling thread (the AUDIT banner with the thread's log
// prefix, a short English body, a line end) and posts it straight to the
// audit log writer, bypassing the log callback.
//
// Records are written only while the AUDIT channel is enabled (log level 4
// and above) and a writer exists; otherwise a call formats nothing.
//
// What reaches the log is made safe first: a token is never written in
// clear, only as its tokenLogName; and every control byte (0x00-0x1F, 0x7F)
// of a value that comes from outside (names, paths, messages, ids) is
// written as "\x" and two lower-case hex digits, so a client-chosen name
// cannot end a record early or forge another line.
//
// This header holds the records that name no user, manifest or transfer
// state, and the two helpers every record is written with. The records about
// users and their tokens are declared in server/users/useraudit.h, those
// that describe manifests in server/manifest/manifestaudit.h, each next to
// the types it formats.
//
// Thread safety: any thread; no lock besides the writer's queue, so records
// of one thread keep their order.
#pragma once

#include "server/runtime/auditlog.h"
#include "server/runtime/logoutput.h"

#include "arch/Debug.h"

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace kz::audit {

// API connections; context comes from the connection thread's prefix.
void connect();
void websocketConnect();
void disconnect();

void sendTransferComplete();
void sendTransferError(const std::string& message);

void recvTransferComplete();
void recvTransferError(const std::string& message);

// Writes a value that comes from outside: control bytes become "\xNN" so
// that one record stays one line and a NUL cannot cut it short.
void putValue(std::ostream& out, std::string_view value);

// Formats and posts one record: the banner, what body(out) writes, a line
// end. The body runs only when the record will be kept.
template <typename Body>
void record(Body&& body) {
    if (!q7::Debug::isChannelEnabled(q7::Debug::AUDIT) || !AuditLog::get()) return;
    std::stringstream stream;
    logTimestampedBanner(stream, q7::Debug::AUDIT);
    body(static_cast<std::ostream&>(stream));
    stream << '\n';
    post(stream.str());
}

} // namespace kz::audit
