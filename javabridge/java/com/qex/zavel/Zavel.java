package com.qex.zavel;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/** A request block of its own that is always sent in this process. */
public class Zavel {
    static { System.loadLibrary("ZVLJAVA"); }

    public int orvqparml;
    public int orvqdatal;
    public int orvrparml;
    public int orvrdatal;
    public int orvtimeout;
    public byte[] orvqparm = new byte[0];
    public byte[] orvqdata = new byte[0];
    public byte[] orvserver = new byte[8];
    public int orvservnamlen = 8;
    public byte[] orvfunct = new byte[2];
    public long orvretcode;
    public long orvservrc;
    public byte[] orvrparm = new byte[0];
    public int orvrepldplen;
    public byte[] orvrdata = new byte[0];
    public int orvreplddlen;
    public byte orvverb_type;
    public byte orv_flags;
    public byte orvfields_meaningful;
    public byte[] orvpc_id = new byte[2];
    public byte[] orvdest_pc_id = new byte[2];
    public byte[] orvfirst_pc_origin = new byte[2];
    public int orv_event_id;
    public int orvpid_origin;
    public int orvpid_dest;
    public byte[] orvresource_origin = new byte[8];
    public byte[] orvfirst_res_origin = new byte[8];
    public boolean debug;

    /** The 16-bit result of the request call, sign-extended. */
    public native long sendRequest();

    /** text in the platform's bytes, blank-padded or cut to width. */
    public static byte[] padded(String text, int width) {
        byte[] bytes = Arrays.copyOf(text.getBytes(StandardCharsets.ISO_8859_1), width);
        for (int i = Math.min(text.length(), width); i < width; ++i) bytes[i] = ' ';
        return bytes;
    }
}
