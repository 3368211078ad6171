// The composition root: the one place that knows every picture class. It sits
// above the readers and codecs, so no lower layer includes a reader.
// Registers every picture class with the format registry, in the one order the
// lookups depend on (the entry registered last wins an extension). Front ends
// and tests call this once at start; later calls do nothing. Thread-safe.
#pragma once

namespace kelprix {

class TFileFormatList;

void register_all_formats();

// The reader family's list (valid after register_all_formats).
TFileFormatList& ReaderFormatList();

}  // namespace kelprix
