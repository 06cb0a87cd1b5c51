#pragma once
// An environment variable set for the life of a scope (the user folders, the time zone).
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

// Sets an environment variable for the life of a scope (nullptr: unset), then puts it back.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        set(value);
    }
    ~scoped_env() { set(old_ ? old_->c_str() : nullptr); }

private:
    void set(const char* value)
    {
#ifdef _WIN32
        ::_putenv_s(name_, value ? value : "");  // an empty value removes it
        ::_tzset();
#else
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
        ::tzset();
#endif
    }
    const char* name_;
    std::optional<std::string> old_;
};
