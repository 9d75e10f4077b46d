// The stand-in's XML channel description (dump_chan_desr) and its text rules.
#ifndef STANDIN_XML_DESCRIPTION_H
#define STANDIN_XML_DESCRIPTION_H

#include <string>
#include <string_view>

namespace standin {

// Nonzero results of dump_chan_desr.
enum dump_error {
  dump_error_no_path = 1,  // path is null
  dump_error_open = 2,  // the file cannot be created
  dump_error_write = 3,  // writing, flushing or closing failed
  dump_error_mode = 4  // a mode other than DUMP_XML_FILE
};

// Attribute-value text for any byte string: the five XML specials as entity
// references, tab/LF/CR as character references, valid UTF-8 as is, and
// U+FFFD for every other byte (other control bytes, invalid UTF-8). Returns
// false when a byte was replaced, i.e. the text does not hold the bytes.
bool xml_attribute_text(std::string_view bytes, std::string& out);

// A float as "%.9g" (round-trips), or "nan", "inf", "-inf".
std::string xml_float_text(float v);

}  // namespace standin

#endif
