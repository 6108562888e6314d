// Any document either loads or is refused; a loaded recordset written out loads back with the same
// columns and rows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "middleware/formats/Recordset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ferrolin::TMemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<ferrolin::TRecordset> first;
  if (!ferrolin::RecordsetFromStream(stream, first)) return 0;
  const auto second = ferrolin::RecordsetFromXml(ferrolin::RecordsetToXml(*first));
  if (!second || second->FieldCount() != first->FieldCount() ||
      second->RecordCount() != first->RecordCount())
    std::abort();
  for (int i = 0; i < first->FieldCount(); ++i)
    if (first->Fields()[i].Name != second->Fields()[i].Name ||
        first->Fields()[i].DataType != second->Fields()[i].DataType)
      std::abort();
  for (std::size_t r = 0; r < first->RecordCount(); ++r)
    if (first->Row(r) != second->Row(r)) std::abort();
  return 0;
}
