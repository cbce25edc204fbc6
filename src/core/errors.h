// The error kinds every long operation raises: failures with a message for the user, cancellation,
// the operating system's errors and the narrower format and refusal errors.
#pragma once

#include <QString>
#include <exception>
#include <string>

namespace hakowake {

// Base of every error we raise ourselves; message() is the complete Japanese text for the user.
class HakowakeError : public std::exception {
public:
    explicit HakowakeError(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}
    const QString& message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

// A failure that carries a message for the user (a child's non-zero exit, a missing program,
// an unreadable duration, a format test). The announcement fallbacks catch this kind only.
class OperationFailure : public HakowakeError {
public:
    using HakowakeError::HakowakeError;
};

// Raised by every operation that notices the cancel event set. Carries no text.
class ProcessCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// The operating system refused something: a program that cannot be started, a file that cannot
// be opened, read or written. Kept apart from OperationFailure on purpose.
class OsError : public HakowakeError {
public:
    OsError(QString message, int code = 0) : HakowakeError(std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// A file that is not the PCM WAV the reader expects.
class WavFormatError : public HakowakeError {
public:
    using HakowakeError::HakowakeError;
};

// An earlier result folder that may not be cleared, or a clearing that failed.
class PreviousOutputError : public HakowakeError {
public:
    using HakowakeError::HakowakeError;
};

// The recycle bin cannot take the folder; nothing was deleted.
class RecycleBinUnavailable : public HakowakeError {
public:
    using HakowakeError::HakowakeError;
};

// The text of the error that `error` was raised from (std::throw_with_nested), for a line of
// detail under the user's message; empty when it carries none.
QString error_detail(const std::exception& error);

}  // namespace hakowake
