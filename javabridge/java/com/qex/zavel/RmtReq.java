package com.qex.zavel;

/**
 * Sends requests in this process (mode 0) or through a dispatcher process of its own that
 * the Java manager hands out (mode 1). Results: 0, or the bridge's codes 101 to 108, 202 to
 * 205 and 303, 304.
 */
public class RmtReq {
    static { System.loadLibrary("ZVLJAVA"); }

    public int processID;
    public Cprb cprb = new Cprb();
    public int mode;
    public boolean debug;

    public native int registerRequest();
    public native int unregisterRequest();
    public native int sendRequest();
}
