// Reading and writing the fields of one Java object for the bridge: every JNI call checked,
// no JNI call made while an exception is pending. A field that is missing or of another type
// is noted (its text kept, the JNI exception cleared) and the work goes on with the others;
// throwNoted() then raises one java.lang.RuntimeException of the bridge with every text.
#pragma once
#include <jni.h>

#include <cstdint>
#include <string>

struct JavaFields {
  JNIEnv* env;
  jobject object;
  jclass type;              // the object's class
  std::string className;    // as the texts name it: "Cprb", "ZAVEL", "Zavel", ...
  std::string suffix;       // put before a text's line end: " (getReq)", or ""
  std::string noted;        // the texts of everything that failed, one a line
};

JavaFields javaFields(JNIEnv* env, jobject object, const char* className, const char* suffix = "");

// Each getter returns false (and notes the field) when it cannot read it.
bool getInt(JavaFields& f, const char* name, int32_t* value);
bool getLong(JavaFields& f, const char* name, int64_t* value);
bool getBoolean(JavaFields& f, const char* name, bool* value);
// The object in a field of type signature.
bool getObject(JavaFields& f, const char* name, const char* signature, jobject* value);
// Up to max bytes of a byte[] field into to (a null array gives 0 bytes); *length what was
// copied. failText is noted when the array cannot be read.
bool getBytes(JavaFields& f, const char* name, void* to, uint32_t max, uint32_t* length,
              const char* failText = nullptr);

bool setInt(JavaFields& f, const char* name, int32_t value);
bool setLong(JavaFields& f, const char* name, int64_t value);
bool setByte(JavaFields& f, const char* name, int8_t value);
// A new byte[] of length bytes from from in the field.
bool setBytes(JavaFields& f, const char* name, const void* from, uint32_t length,
              const char* failText = nullptr);

// Notes a text of its own (it ends with its own line end when it needs one).
void noteText(JavaFields& f, const std::string& text);
// The usual text of a missing field.
std::string missingFieldText(const JavaFields& f, const char* name);

// Throws the bridge's exception (com.qex.zavel.ZavelException, a RuntimeException) with text
// and result; false when not even that could be raised.
bool throwBridgeException(JNIEnv* env, const std::string& text, int32_t result);
// Throws once for everything noted (nothing when nothing was); false as above.
bool throwNoted(JavaFields& f, int32_t result);
