#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// Sends our standard error (the log) to a temporary file until finish(). Its own
// descriptors are close-on-exec, so processes started meanwhile do not inherit them.
class StderrCapture {
  public:
    StderrCapture() {
        char name[] = "/tmp/shardherd-stderr-XXXXXX";
        file_ = mkostemp(name, O_CLOEXEC);
        unlink(name);
        saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        dup2(file_, STDERR_FILENO);
    }
    ~StderrCapture() { finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string finish() {
        if (saved_ < 0) return text_;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
        lseek(file_, 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;)
            text_.append(buf, static_cast<size_t>(n));
        close(file_);
        return text_;
    }

  private:
    int file_ = -1;
    int saved_ = -1;
    std::string text_;
};
