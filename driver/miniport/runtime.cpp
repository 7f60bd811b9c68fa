// The two runtime routines the compiler may call on its own (to clear or copy
// a structure) in the kernel-mode image, which links no runtime library.
// Volatile accesses keep the compiler from recognising the loops as the very
// routines they implement and calling them from inside themselves.
#if defined(_WIN32)

extern "C" void* memset(void* Destination, int Value, __SIZE_TYPE__ Count) {
  volatile unsigned char* to = static_cast<volatile unsigned char*>(Destination);
  const unsigned char byte = static_cast<unsigned char>(Value);
  for (__SIZE_TYPE__ i = 0; i < Count; ++i) {
    to[i] = byte;
  }
  return Destination;
}

extern "C" void* memcpy(void* Destination, const void* Source, __SIZE_TYPE__ Count) {
  volatile unsigned char* to = static_cast<volatile unsigned char*>(Destination);
  const volatile unsigned char* from = static_cast<const volatile unsigned char*>(Source);
  for (__SIZE_TYPE__ i = 0; i < Count; ++i) {
    to[i] = from[i];
  }
  return Destination;
}

#endif  // _WIN32
