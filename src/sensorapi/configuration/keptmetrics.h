// A connected sensor's last metrics reading as the connection keeps it
// between polls: the names in one immutable table shared by every sensor
// that reports the same names (sensors of one release report the same
// 1,600-odd names), the values in a flat vector of the sensor's own.
//
// Readers see what a std::map<std::string, double> of the reading shows:
// the same names in the same (byte-wise) order with the same values.
// Name tables are pooled by content and freed with their last holder.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::sensorapi::configuration {

class KeptMetrics {
 public:
  using Names = std::vector<std::string>;  // sorted, unique

  KeptMetrics() = default;
  // A reading's names (shared with every holder of the same names) and values.
  static KeptMetrics Of(const std::map<std::string, double>& reading);
  // Takes a new reading; when its names are the ones held, the table stays
  // and only the values are written.
  void Assign(const std::map<std::string, double>& reading);

  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  // The value reported under `name`, or null.
  const double* Find(std::string_view name) const;
  // The reading as a map (for the routes that answer with it).
  std::map<std::string, double> ToMap() const;

  // In name order, as the map iterates.
  class const_iterator {
   public:
    using value_type = std::pair<const std::string&, double>;
    const_iterator(const KeptMetrics* m, size_t i) : m_(m), i_(i) {}
    value_type operator*() const { return {(*m_->names_)[i_], m_->values_[i_]}; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const KeptMetrics* m_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, values_.size()}; }

  // Whether both hold the one table of names (what the pool is for).
  bool SharesNamesWith(const KeptMetrics& o) const { return names_ && names_ == o.names_; }
  // How many name tables are held in the program now.
  static size_t NameTablesHeld();

 private:
  std::shared_ptr<const Names> names_;
  std::vector<double> values_;
};

}  // namespace tavrin::sensorapi::configuration
