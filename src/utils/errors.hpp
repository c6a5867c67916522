// The program's failures. Everything that reaches the outermost frame is
// turned into one message line and an exit status (see app/app.cpp).
#pragma once
#include <stdexcept>
#include <string>

namespace zandrel {

// The root of every failure the program raises: each layer declares its
// own beside the code that raises it (HTTP errors with the HTTP client,
// child-process errors with the process runner, repository errors in the
// repository layer).
class ZandrelException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A command error with a message: printed as "Error: {message}" on standard
// error, status 1.
class CommandError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// Bad usage of the command line: usage line and the error, status 2.
class UsageError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// The user interrupted or cancelled a question: short notice, status 1.
class Abort : public ZandrelException {
public:
  Abort() : ZandrelException("Aborted!") {}
};

// An invalid value (the program's equivalent of a value error).
class ValueError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

// A file or program that does not exist.
class FileNotFoundError : public ZandrelException {
public:
  using ZandrelException::ZandrelException;
};

}  // namespace zandrel
