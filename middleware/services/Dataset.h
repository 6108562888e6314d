// TDataset: the local dataset that a query's rows are loaded into. It holds one recordset while it
// is open; the caller may edit the local rows (fields are not read-only after a query).
//
// Not thread-safe: one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "middleware/formats/Recordset.h"

namespace ferrolin {

class TDataset {
 public:
  bool Active() const { return recordset_ != nullptr; }
  void Close() { recordset_.reset(); }

  // The index the rows are ordered by; empty for their arrival order.
  const std::string& IndexName() const { return index_name_; }
  void SetIndexName(std::string value) { index_name_ = std::move(value); }

  // Null while closed.
  TRecordset* Recordset() const { return recordset_.get(); }
  void SetRecordset(std::unique_ptr<TRecordset> recordset) { recordset_ = std::move(recordset); }

  // The fields of the open recordset; none while closed.
  std::vector<TRecordsetField>& Fields() { return recordset_ ? recordset_->Fields() : no_fields_; }
  std::size_t RecordCount() const { return recordset_ ? recordset_->RecordCount() : 0; }

 private:
  std::unique_ptr<TRecordset> recordset_;
  std::string index_name_;
  std::vector<TRecordsetField> no_fields_;
};

}  // namespace ferrolin
