// Option values shared by the command lines of every mode.
#pragma once

#include <boost/program_options.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tw::commands {

// An unsigned option value. The library's conversion takes "-1" for an
// unsigned number and wraps it (65535 for a port, four billion threads);
// a minus sign (even "-0") is refused here like any other value that is not
// a number. A plus sign changes nothing and stays accepted.
template <typename T>
class UnsignedValue : public boost::program_options::typed_value<T> {
public:
    explicit UnsignedValue(T* storage) : boost::program_options::typed_value<T>(storage) {}
    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
        for (const std::string& token : tokens)
            if (!token.empty() && token[0] == '-') throw boost::program_options::invalid_option_value(token);
        boost::program_options::typed_value<T>::xparse(store, tokens);
    }
};

template <typename T>
UnsignedValue<T>* unsignedValue(T* storage) {
    return new UnsignedValue<T>(storage);
}

template <typename T>
UnsignedValue<std::vector<T>>* unsignedList(std::vector<T>* storage) {
    return new UnsignedValue<std::vector<T>>(storage);
}

// A floating-point option value that must be a finite number. The library
// reads "nan", "inf" and out-of-range figures as values that no JSON number
// can carry and no rate can mean; they are refused like any other value
// that is not a number.
template <typename T>
class FiniteValue : public boost::program_options::typed_value<T> {
public:
    explicit FiniteValue(T* storage) : boost::program_options::typed_value<T>(storage) {}
    void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
        boost::program_options::typed_value<T>::xparse(store, tokens);
        if (!std::isfinite(boost::any_cast<T>(store)))
            throw boost::program_options::invalid_option_value(tokens.empty() ? std::string() : tokens.front());
    }
};

template <typename T>
FiniteValue<T>* finiteValue(T* storage) {
    return new FiniteValue<T>(storage);
}

// An option's value when it was given; nothing otherwise.
template <typename T>
std::optional<T> given(const boost::program_options::variables_map& values, const char* name) {
    if (!values.count(name)) return std::nullopt;
    return values[name].as<T>();
}

// The request methods take a null pointer for a key that is not sent.
template <typename T>
const T* orNull(const std::optional<T>& value) {
    return value ? &*value : nullptr;
}

} // namespace tw::commands
