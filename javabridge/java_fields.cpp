// Field access of the Java bridge (see java_fields.h).
#include "javabridge/java_fields.h"

#include <vector>

namespace {

// The getters and setters below look up their field here first. A null return means the text is
// already noted and the JNI exception cleared, so they only have to return false.
jfieldID fieldId(JavaFields& f, const char* name, const char* signature) {
  // A null object leaves type null, and GetFieldID may not be called with a null class, so this
  // case is noted without touching JNI.
  if (!f.type) {
    noteText(f, missingFieldText(f, name));
    return nullptr;
  }
  jfieldID id = f.env->GetFieldID(f.type, name, signature);
  if (!id || f.env->ExceptionCheck()) {
    f.env->ExceptionClear();
    noteText(f, missingFieldText(f, name));
    return nullptr;
  }
  return id;
}

}  // namespace

JavaFields javaFields(JNIEnv* env, jobject object, const char* className, const char* suffix) {
  JavaFields f{env, object, nullptr, className, suffix, {}};
  // This local reference is not deleted here; the VM frees it when the native method returns.
  if (object) f.type = env->GetObjectClass(object);
  return f;
}

void noteText(JavaFields& f, const std::string& text) { f.noted += text; }

std::string missingFieldText(const JavaFields& f, const char* name) {
  return std::string(name) + " field not found in " + f.className + " class" + f.suffix + "\n";
}

bool getInt(JavaFields& f, const char* name, int32_t* value) {
  jfieldID id = fieldId(f, name, "I");
  if (!id) return false;
  *value = f.env->GetIntField(f.object, id);
  return true;
}

bool getLong(JavaFields& f, const char* name, int64_t* value) {
  jfieldID id = fieldId(f, name, "J");
  if (!id) return false;
  *value = f.env->GetLongField(f.object, id);
  return true;
}

bool getBoolean(JavaFields& f, const char* name, bool* value) {
  jfieldID id = fieldId(f, name, "Z");
  if (!id) return false;
  *value = f.env->GetBooleanField(f.object, id) == JNI_TRUE;
  return true;
}

bool getObject(JavaFields& f, const char* name, const char* signature, jobject* value) {
  jfieldID id = fieldId(f, name, signature);
  if (!id) return false;
  *value = f.env->GetObjectField(f.object, id);
  return true;
}

bool getBytes(JavaFields& f, const char* name, void* to, uint32_t max, uint32_t* length,
              const char* failText) {
  *length = 0;
  jfieldID id = fieldId(f, name, "[B");
  if (!id) return false;
  auto array = static_cast<jbyteArray>(f.env->GetObjectField(f.object, id));
  if (!array) return true;
  jsize have = f.env->GetArrayLength(array);
  // The smaller length wins: a 300-byte array with max 8 gives 8 bytes. A 3-byte array gives 3 and
  // leaves the rest of the buffer as it was, which keeps the blanks readSentFields puts into the
  // server name.
  uint32_t n = static_cast<uint32_t>(have) < max ? static_cast<uint32_t>(have) : max;
  if (n > 0) f.env->GetByteArrayRegion(array, 0, static_cast<jsize>(n), static_cast<jbyte*>(to));
  // DeleteLocalRef is one of the few JNI calls allowed while an exception is pending, so it can
  // come before the check.
  f.env->DeleteLocalRef(array);
  if (f.env->ExceptionCheck()) {
    f.env->ExceptionClear();
    noteText(f, failText ? std::string(failText) + "\n" : missingFieldText(f, name));
    return false;
  }
  *length = n;
  return true;
}

bool setInt(JavaFields& f, const char* name, int32_t value) {
  jfieldID id = fieldId(f, name, "I");
  if (!id) return false;
  f.env->SetIntField(f.object, id, value);
  return true;
}

bool setLong(JavaFields& f, const char* name, int64_t value) {
  jfieldID id = fieldId(f, name, "J");
  if (!id) return false;
  f.env->SetLongField(f.object, id, value);
  return true;
}

bool setByte(JavaFields& f, const char* name, int8_t value) {
  jfieldID id = fieldId(f, name, "B");
  if (!id) return false;
  f.env->SetByteField(f.object, id, value);
  return true;
}

bool setBytes(JavaFields& f, const char* name, const void* from, uint32_t length,
              const char* failText) {
  jfieldID id = fieldId(f, name, "[B");
  if (!id) return false;
  jbyteArray array = f.env->NewByteArray(static_cast<jsize>(length));
  // A failed allocation leaves an OutOfMemoryError pending; it is cleared and only the noted text
  // remains.
  if (!array || f.env->ExceptionCheck()) {
    f.env->ExceptionClear();
    noteText(f, failText ? std::string(failText) + "\n" : missingFieldText(f, name));
    return false;
  }
  if (length > 0)
    f.env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), static_cast<const jbyte*>(from));
  // The field now refers to a new array, so Java code that still holds the old one does not see
  // these bytes.
  f.env->SetObjectField(f.object, id, array);
  f.env->DeleteLocalRef(array);
  return true;
}

bool throwBridgeException(JNIEnv* env, const std::string& text, int32_t result) {
  // FindClass may not run with an exception pending, so an older one is dropped in favour of the
  // one raised here.
  if (env->ExceptionCheck()) env->ExceptionClear();
  jclass type = env->FindClass("com/qex/zavel/ZavelException");
  if (!type) {
    env->ExceptionClear();
    type = env->FindClass("java/lang/RuntimeException");
    if (!type) {
      env->ExceptionClear();
      return false;
    }
    // This fallback carries only the text; the result number is lost to the Java side.
    bool thrown = env->ThrowNew(type, text.c_str()) == 0;
    env->DeleteLocalRef(type);
    return thrown;
  }
  jmethodID make = env->GetMethodID(type, "<init>", "(Ljava/lang/String;I)V");
  // Each step runs only if the one before it gave a value, so a failure anywhere in the chain ends
  // with thrown false and the pending exception cleared.
  jstring message = make ? env->NewStringUTF(text.c_str()) : nullptr;
  jobject exception = message ? env->NewObject(type, make, message, result) : nullptr;
  bool thrown = exception && env->Throw(static_cast<jthrowable>(exception)) == 0;
  if (!thrown) env->ExceptionClear();
  if (exception) env->DeleteLocalRef(exception);
  if (message) env->DeleteLocalRef(message);
  env->DeleteLocalRef(type);
  return thrown;
}

bool throwNoted(JavaFields& f, int32_t result) {
  // Nothing noted counts as success, so callers can read false as "the exception could not be
  // raised".
  if (f.noted.empty()) return true;
  return throwBridgeException(f.env, f.noted, result);
}
