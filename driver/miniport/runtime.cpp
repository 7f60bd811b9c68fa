// The two runtime routines the compiler may call on its own (to clear or copy
// a structure) in the kernel-mode image, which links no runtime library.
// Volatile accesses keep the compiler from recognising the loops as the very
// routines they implement and calling them from inside themselves.
#if defined(_WIN32)

extern "C" void* memset(void* Destination, int Value, __SIZE_TYPE__ Count) {
  volatile unsigned char* To = static_cast<volatile unsigned char*>(Destination);
  const unsigned char Byte = static_cast<unsigned char>(Value);
  for (__SIZE_TYPE__ Index = 0; Index < Count; ++Index) {
    To[Index] = Byte;
  }
  return Destination;
}

extern "C" void* memcpy(void* Destination, const void* Source, __SIZE_TYPE__ Count) {
  volatile unsigned char* To = static_cast<volatile unsigned char*>(Destination);
  const volatile unsigned char* From = static_cast<const volatile unsigned char*>(Source);
  for (__SIZE_TYPE__ Index = 0; Index < Count; ++Index) {
    To[Index] = From[Index];
  }
  return Destination;
}

#endif  // _WIN32
