// dump_chan_desr: the XML description of the selected channels and their
// captured spectrum and frame headers (layout in docs/standin.md).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "frame_header_fields.h"
#include "kvo3_host.h"
#include "utf8.h"
#include "xml_description.h"

namespace standin {

namespace {

// Length of a valid UTF-8 sequence at s (n bytes left) that XML may carry,
// or 0: the non-characters U+FFFE and U+FFFF are refused too.
std::size_t utf8_char(const unsigned char* s, std::size_t n) {
  uint32_t cp = 0;
  const std::size_t len = kvo3utf8::sequence(s, n, cp);
  return cp == 0xFFFE || cp == 0xFFFF ? 0 : len;
}

}  // namespace

bool xml_attribute_text(std::string_view bytes, std::string& out) {
  out.clear();
  bool exact = true;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    switch (b) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&apos;";
        ++i;
        continue;
      case '\t':
        out += "&#9;";
        ++i;
        continue;
      case '\n':
        out += "&#10;";
        ++i;
        continue;
      case '\r':
        out += "&#13;";
        ++i;
        continue;
      default: break;
    }
    const std::size_t len = b < 0x20 ? 0 : utf8_char(s + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte XML cannot carry
      exact = false;
      ++i;
    } else {
      out.append(bytes.data() + i, len);
      i += len;
    }
  }
  return exact;
}

std::string xml_float_text(float v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  return buf;
}

namespace {

class xml_writer {
 public:
  explicit xml_writer(std::FILE* f) : f_(f) {}

  void raw(std::string_view s) {
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) ok_ = false;
  }

  // ` key="value"` for a name of any bytes; a name XML cannot carry whole
  // also gets its exact bytes in hex as ` KEY-hex="..."`.
  void name_attr(const char* key, std::string_view bytes) {
    const bool exact = xml_attribute_text(bytes, text_);
    attr_raw(key, text_);
    if (!exact) {
      hex_.clear();
      static const char digits[] = "0123456789abcdef";
      for (unsigned char b : bytes) {
        hex_ += digits[b >> 4];
        hex_ += digits[b & 15];
      }
      raw(" ");
      raw(key);
      raw("-hex=\"");
      raw(hex_);
      raw("\"");
    }
  }

  void attr(std::string_view key, long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", v);
    attr_raw(key, buf);
  }

  void attr(std::string_view key, int v) { attr(key, static_cast<long long>(v)); }

  void attr(std::string_view key, unsigned v) { attr(key, static_cast<long long>(v)); }

  void attr(std::string_view key, float v) { attr_raw(key, xml_float_text(v)); }

  bool ok() const { return ok_; }

 private:
  void attr_raw(std::string_view key, std::string_view value) {
    raw(" ");
    raw(key);
    raw("=\"");
    raw(value);
    raw("\"");
  }

  std::FILE* f_;
  bool ok_ = true;
  std::string text_, hex_;
};

void write_spectrum(xml_writer& w, int index, const kvo3_spect_header_2010& h) {
  w.raw("      <spectrum");
  w.attr("index", index);
  w.attr("start", h.start);
  w.attr("inc", h.inc);
  w.attr("ndata", h.ndata);
  w.attr("groups", h.groups);
  w.attr("group_inc", h.group_inc);
  w.raw("/>\n");
}

template <typename T>
T field_value(const kvo3_image_ext_frame_head& h, const header_field& f) {
  T v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(&h) + f.offset, sizeof v);
  return v;
}

void write_frame(xml_writer& w, int index, const kvo3_image_ext_frame_head& h) {
  w.raw("      <frame");
  w.attr("index", index);
  for (const header_field& f : header_fields) {
    switch (f.kind) {
      case field_kind::int32: w.attr(f.name, field_value<int>(h, f)); break;
      case field_kind::uint32: w.attr(f.name, field_value<unsigned>(h, f)); break;
      case field_kind::real: w.attr(f.name, field_value<float>(h, f)); break;
    }
  }
  w.raw("/>\n");
}

void write_document(xml_writer& w, const std::vector<chan_descr_2010*>* descriptors,
                    const std::vector<dim_params*>* dims) {
  w.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channel-description>\n");
  w.raw("  <channels>\n");
  if (descriptors) {
    int index = 0;
    for (const chan_descr_2010* d : *descriptors) {
      if (d) {
        w.raw("    <channel");
        w.attr("index", index);
        w.name_attr("name", std::string_view(d->daq_name, strnlen(d->daq_name, sizeof d->daq_name)));
        w.raw("/>\n");
      }
      ++index;
    }
  }
  w.raw("  </channels>\n  <parameters>\n");
  if (dims) {
    int index = 0;
    for (const dim_params* p : *dims) {
      if (p) {
        w.raw("    <entry");
        w.attr("index", index);
        if (p->name) w.name_attr("name", p->name);
        w.attr("num", p->num);
        w.raw(">\n");
        // Each array holds num records (the plug-in's parameter table keeps
        // them so); of the frame headers the image cell fills the first.
        const int records = p->num > 0 ? p->num : 0;
        if (p->params)
          for (int k = 0; k < records; ++k) write_spectrum(w, k, p->params[k]);
        if (p->iparams && records > 0) write_frame(w, 0, p->iparams[0]);
        w.raw("    </entry>\n");
      }
      ++index;
    }
  }
  w.raw("  </parameters>\n</channel-description>\n");
}

}  // namespace

}  // namespace standin

// Writes the description in mode DUMP_XML_FILE; level, chan and text are not
// used. Results: 0, or one of the dump_error codes.
int dump_chan_desr(std::vector<chan_descr_2010*>* descriptors, char* path, int mode, int, int,
                   std::string*, std::vector<dim_params*>* dims) {
  using namespace standin;
  if (mode != DUMP_XML_FILE) return dump_error_mode;
  if (!path) return dump_error_no_path;
  std::FILE* f = std::fopen(path, "w");
  if (!f) return dump_error_open;
  xml_writer w(f);
  write_document(w, descriptors, dims);
  bool ok = w.ok() && std::fflush(f) == 0 && !std::ferror(f);
  if (std::fclose(f) != 0) ok = false;
  return ok ? 0 : dump_error_write;
}
