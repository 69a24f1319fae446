/*
 * Confines the ffmpeg and ffprobe children to the one local input file and screens that file's
 * path. local_file_input_args builds options that allow only the file protocol and the listed
 * demuxers. When ffmpeg refuses a format under those options, refused_format_message turns its log
 * line into a plain message. check_input_path rejects a path with a NUL byte or an existing file
 * that is not a regular file.
 */
#include "media_access.hpp"

#include <sys/stat.h>

namespace tavelin {
namespace {

// Every demuxer of ffmpeg 5.1 except those that open further files or URLs (concat, dash, hls,
// imf, image2 sequences, rtp, rtsp, sap, sdp, vobsub's .sub, webm_dash_manifest), lavfi, and the
// capture devices. A demuxer missing from the installed build is simply never matched.
constexpr const char* kAllowedDemuxers =
    "3dostr,4xm,aa,aac,aax,ac3,ace,acm,act,adf,adp,ads,adx,aea,afc,aiff,aix,alaw,alias_pix,alp,amr,amrnb,amrwb,anm,"
    "apc,ape,apm,apng,aptx,aptx_hd,aqtitle,argo_asf,argo_brp,argo_cvg,asf,asf_o,ass,ast,au,av1,avi,avr,avs,avs2,"
    "avs3,bethsoftvid,bfi,bfstm,bin,bink,binka,bit,bitpacked,bmp_pipe,bmv,boa,brender_pix,brstm,c93,caf,cavsvideo,"
    "cdg,cdxl,cine,codec2,codec2raw,cri_pipe,data,daud,dcstr,dds_pipe,derf,dfa,dfpwm,dhav,dirac,dnxhd,dpx_pipe,dsf,"
    "dsicin,dss,dts,dtshd,dv,dvbsub,dvbtxt,dxa,ea,ea_cdata,eac3,epaf,exr_pipe,f32be,f32le,f64be,f64le,ffmetadata,"
    "film_cpk,filmstrip,fits,flac,flic,flv,frm,fsb,fwse,g722,g723_1,g726,g726le,g729,gdv,gem_pipe,genh,gif,"
    "gif_pipe,gsm,gxf,h261,h263,h264,hca,hcom,hevc,hnm,ico,idcin,idf,iff,ifv,ilbc,image2pipe,ingenient,ipmovie,ipu,"
    "ircam,iss,iv8,ivf,ivr,j2k_pipe,jacosub,jpeg_pipe,jpegls_pipe,jpegxl_pipe,jv,kux,kvag,libgme,libopenmpt,"
    "live_flv,lmlm4,loas,lrc,luodat,lvf,lxf,m4v,matroska,webm,mca,mcc,mgsts,microdvd,mjpeg,mjpeg_2000,mlp,mlv,mm,"
    "mmf,mods,moflex,mov,mp4,m4a,3gp,3g2,mj2,mp3,mpc,mpc8,mpeg,mpegts,mpegtsraw,mpegvideo,mpjpeg,mpl2,mpsub,msf,"
    "msnwctcp,msp,mtaf,mtv,mulaw,musx,mv,mvi,mxf,mxg,nc,nistsphere,nsp,nsv,nut,nuv,obu,ogg,oma,paf,pam_pipe,"
    "pbm_pipe,pcx_pipe,pfm_pipe,pgm_pipe,pgmyuv_pipe,pgx_pipe,phm_pipe,photocd_pipe,pictor_pipe,pjs,pmp,png_pipe,"
    "pp_bnk,ppm_pipe,psd_pipe,psxstr,pva,pvf,qcp,qdraw_pipe,qoi_pipe,r3d,rawvideo,realtext,redspark,rl2,rm,roq,rpl,"
    "rsd,rso,s16be,s16le,s24be,s24le,s32be,s32le,s337m,s8,sami,sbc,sbg,scc,scd,sdr2,sds,sdx,ser,sga,sgi_pipe,shn,"
    "siff,simbiosis_imx,sln,smjpeg,smk,smush,sol,sox,spdif,srt,stl,subviewer,subviewer1,sunrast_pipe,sup,svag,"
    "svg_pipe,svs,swf,tak,tedcaptions,thp,tiertexseq,tiff_pipe,tmv,truehd,tta,tty,txd,ty,u16be,u16le,u24be,u24le,"
    "u32be,u32le,u8,v210,v210x,vag,vbn_pipe,vc1,vc1test,vidc,vividas,vivo,vmd,voc,vpk,vplayer,vqf,w64,wav,wc3movie,"
    "webp_pipe,webvtt,wsaud,wsd,wsvqa,wtv,wv,wve,xa,xbin,xbm_pipe,xmv,xpm_pipe,xvag,xwd_pipe,xwma,yop,yuv4mpegpipe";

}  // namespace

std::vector<std::string> local_file_input_args() {
    // -protocol_whitelist file lets ffmpeg open nothing but local files, and -format_whitelist
    // limits it to the demuxers named in kAllowedDemuxers.
    return {"-protocol_whitelist", "file", "-format_whitelist", kAllowedDemuxers};
}

std::optional<std::string> refused_format_message(std::string_view errors) {
    // "[concat @ 0x55d0c2] Format not on whitelist '...'"
    const size_t at = errors.find("Format not on whitelist");
    if (at == std::string_view::npos) return std::nullopt;
    // The demuxer's name sits in the log prefix before the marker. For the example line, the '['
    // and ' @' around 'concat' give ' (concat)'. Without such a prefix the message names no
    // format.
    const size_t open = errors.rfind('[', at);
    std::string format;
    if (open != std::string_view::npos) {
        const size_t end = errors.find(" @", open);
        if (end != std::string_view::npos && end < at)
            format = " (" + std::string(errors.substr(open + 1, end - open - 1)) + ")";
    }
    return "this file type is refused" + format + ": it would make ffmpeg open other files, URLs or devices";
}

// Scans the whole stored path, which, unlike the C string handed to the system, keeps any bytes
// after a NUL.
bool has_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

Result<void> check_input_path(const std::filesystem::path& input) {
    // Checked before stat, whose C-string argument would end at the NUL and so test a different
    // path.
    if (has_nul(input)) return Error("the input path contains a NUL character");
    struct stat st;
    // A failed stat, as for a missing file, passes. stat follows symlinks, so a link to a regular
    // file is accepted.
    if (::stat(input.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Error("the input is not a regular file");
    return ok();
}

}  // namespace tavelin
