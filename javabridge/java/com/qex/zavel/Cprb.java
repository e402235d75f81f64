package com.qex.zavel;

/** A request block as a Java program fills it: the fields the bridge sends and returns. */
public class Cprb {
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

    /** Sets the server name (blank-padded to 8) and the two-letter function code. */
    public void address(String server, String function) {
        orvserver = Zavel.padded(server, 8);
        orvfunct = Zavel.padded(function, 2);
    }
}
