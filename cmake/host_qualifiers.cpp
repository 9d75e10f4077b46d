// Prints, for each member function of the host's classes that the stand-in
// defines, a macro of the qualifiers the host header declares it with
// (const, noexcept), so that the stand-in's definitions match them.
#include <cstdio>
#include <string>
#include <type_traits>

#include KVO3_HOST_HEADER_INCLUDE

// Turns the type of a pointer to member into one #define line on standard output. Q takes that
// type with decltype, print looks it up in quals, and the specialisations there tell the
// qualifiers apart. No member is called and no object is made, so the declarations alone decide
// the output.
template <typename F>
struct quals {
  // Any type that no specialisation matches lands here, a plain non-const member among them.
  static constexpr bool is_const = false, is_noexcept = false;
};
// Since C++17 noexcept is part of the function type, so each combination needs its own
// specialisation.
template <typename R, typename C, typename... A>
struct quals<R (C::*)(A...) noexcept> {
  static constexpr bool is_const = false, is_noexcept = true;
};
template <typename R, typename C, typename... A>
struct quals<R (C::*)(A...) const> {
  static constexpr bool is_const = true, is_noexcept = false;
};
template <typename R, typename C, typename... A>
struct quals<R (C::*)(A...) const noexcept> {
  static constexpr bool is_const = true, is_noexcept = true;
};

template <typename F>
void print(const char* cls, const char* member) {
  std::string q;
  // Const has to come before noexcept, the order a C++ declarator requires; a member with both
  // gives " const noexcept".
  if (quals<F>::is_const) q += " const";
  if (quals<F>::is_noexcept) q += " noexcept";
  // With q empty the macro is still defined, as nothing, so it can follow any definition.
  std::printf("#define KVO3_QUALS_%s_%s%s\n", cls, member, q.c_str());
}

// An overloaded or undeclared member does not compile here, as its address has no single type.
#define Q(cls, member) print<decltype(&cls::member)>(#cls, #member)

int main() {
  Q(kvo3_daq_reader_2010, get_number_of_channels);
  Q(kvo3_daq_reader_2010, get_number_of_events);
  Q(kvo3_daq_reader_2010, get_number_of_empty_events);
  Q(kvo3_daq_reader_2010, get_channel_name);
  Q(kvo3_daq_reader_2010, get_descr_list);
  Q(kvo3_daq_reader_2024, get_number_of_channels);
  Q(kvo3_daq_reader_2024, get_number_of_events);
  Q(kvo3_daq_reader_2024, get_number_of_empty_events);
  Q(kvo3_daq_reader_2024, get_channel_name);
  Q(kvo3_daq_reader_2024, get_descr_list);
  Q(kvo3_daq_getdata, GetEventInfo);
  Q(kvo3_daq_getdata, GetEventInfo_2024);
  Q(kvo3_daq_getdata, SetImage);
  Q(kvo3_daq_getdata, SetFast);
  Q(kvo3_daq_getdata, GetServBlockInfo);
  Q(kvo3_daq_getdata, GetServBlockInfo_2024);
#if KVO3_HOST_HAS_HEAD_QUERIES
  // Named only under the #if, since a header without these members would stop the build.
  Q(kvo3_daq_getdata, GetChanHead_2010);
  Q(kvo3_daq_getdata, GetServBlockHead_2010);
#endif
  Q(kvo3_daq_getdata, SetProp);
  Q(kvo3_daq_getdata, GetChanInfo);
  Q(kvo3_daq_getdata, GetValNamPrm);
  Q(kvo3_daq_getdata, GetSingle);
  Q(kvo3_daq_getdata, GetValNamChan);
  Q(kvo3_daq_getdata, GetSpectPar);
  Q(kvo3_daq_getdata, GetSpectVal);
  Q(kvo3_daq_getdata, GetRoiPar);
  Q(kvo3_daq_getdata, GetImagePar);
  Q(kvo3_daq_getdata, GetImageSize);
  Q(kvo3_daq_getdata, GetImage);
  Q(kvo3_daq_getdata, GetImageHeader);
  return 0;
}
