#pragma once

#include <stdexcept>

// Raised by ComplexFFT for a length with a prime factor above cMaxPrimeFactor.
class EMathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
